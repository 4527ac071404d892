// The navigation guard: the plug-in "zel-navigation-guard" that keeps every web view on the hub
// and the embedded offline page, and hands sign-in URLs and foreign web links to the default
// browser.
//
// Threads: navigation_guard() and the script helpers may be called on any thread. The plug-in's
// hook runs on the main thread and returns at once; its follow-up jobs run on the application's
// async runtime and post web-view work back to the main thread.
// Ownership: every function returns owned values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <shell/builder.hpp>

namespace program {

inline constexpr std::string_view navigation_guard_name = "zel-navigation-guard";

// The plug-in. Its navigation hook answers for the top-level navigations and new-window
// requests of every web view, and for navigations whose frame the shell cannot tell yet:
// - allow (an app URL, the offline page exactly): true;
// - handoff (a sign-in URL): false, and a job that logs "event=browser_handoff_queued", shows
//   the hand-off panel in the same web view, records the pending hand-off
//   (record_sign_in_handoff) and opens the URL text in the default browser;
// - external (any other http or https URL): false, and a job that opens the URL text in the
//   default browser; but true, with no job, for a navigation of a frame not known yet that no
//   person started (the shell asks again if it is the top-level one);
// - cancel (everything else): false; an answer of the "Finish signing in?" panel
//   (answer_sign_in_prompt) is taken on the way, nothing else happens.
// Of the browser launches no person started (LaunchLimit), one per 10 seconds goes ahead, whatever
// the frame; the others are cancelled with no job, and counted in one Warn line
// "event=browser_launches_dropped count=N" when their interval ends. Where the platform cannot
// tell a person's navigations (NavigationInfo::gesture_known false), nothing is limited.
// Log lines carry no URL and no error text.
shell::Plugin navigation_guard();

// `text` as a compact JSON string literal that is also safe inside a script: quotes, backslashes
// and control characters escaped as JSON requires, and "<", ">", "&", U+2028 and U+2029 escaped
// as \uXXXX. Nothing when `text` is not valid UTF-8.
std::optional<std::string> script_string_literal(std::string_view text);

// The hand-off panel script for a URL text: the embedded template with the URL's string literal
// as the argument of its page function. Nothing when the text cannot be written as a literal.
std::optional<std::string> handoff_script(std::string_view url_text);

// The embedded template (src/program/js/handoff.js with the hub origin filled in); its one
// placeholder "@HANDOFF_URL@" stands where the URL's string literal goes.
extern const std::string_view handoff_script_template;

}  // namespace program
