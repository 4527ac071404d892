// Desktop sign-in bound to a hand-off. A sign-in link is followed at once only while a desktop
// sign-in that this user started from the app (the hand-off to the browser) is pending; any
// other sign-in link waits in the main window for the person's answer to the "Finish signing
// in?" panel, so a website that opens a sign-in link of its own account signs nobody in.
//
// Threads: SignInHandoffs and the hand-off functions may be called on any thread (the hand-off
// job and the deep-link tasks run on the async runtime). The prompt's functions belong to the
// main thread, where its state lives.
// Ownership: the application keeps both in its managed state; nothing is returned that the
// caller must release.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <shell/events.hpp>
#include <shell/handles.hpp>
#include <url/url.hpp>

namespace program {

// How long a hand-off waits for the browser's return.
inline constexpr std::chrono::minutes sign_in_handoff_lifetime{15};

// The pending hand-off: one small file ("sign-in-pending", the hand-off's time in whole seconds
// since the Unix epoch) in the application's private data folder, so that the app started
// afresh by the browser's return still finds it. The folder must be a real folder of this user
// that nobody else may enter (it is made so, mode 0700, when missing); otherwise nothing is
// recorded and nothing is found, and every sign-in link asks the person.
class SignInHandoffs {
public:
  explicit SignInHandoffs(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Records a hand-off made at `now`, replacing an earlier one. False when it cannot be kept.
  bool record(std::chrono::system_clock::time_point now) const;
  // True when a hand-off recorded at most sign_in_handoff_lifetime before `now` (and not after
  // it) was pending. The record is gone afterwards, whatever it held: one hand-off lets one
  // link through. Of two callers, in this process or another, one at most gets true.
  bool take(std::chrono::system_clock::time_point now) const;

  const std::filesystem::path& folder() const noexcept { return folder_; }

private:
  std::filesystem::path folder_;
  mutable std::mutex mutex_;
};

inline constexpr std::string_view sign_in_record_name = "sign-in-pending";

// Keeps SignInHandoffs in the application's private data folder; nothing when that folder has
// no name (no HOME): hand-offs are then not recorded.
void manage_sign_in_handoffs(const shell::App& app);
// The hand-off job's record, at the current time; nothing without SignInHandoffs.
void record_sign_in_handoff(const shell::App& app);
// Takes the pending hand-off at the current time; false without SignInHandoffs.
bool take_sign_in_handoff(const shell::App& app);

// Main thread. A sign-in completion URL that no pending hand-off let through: it is held (a
// newer one replaces it), the panel is shown in the main window's page and the window is
// brought forward (show, unminimize, focus). Continue loads the URL through the deep-link
// dispatch task; Cancel drops it. Logs only the deep-link lines "event=deep_link_main_window_
// missing" (the link is then dropped) and "event=deep_link_window_activation_failed".
void ask_to_finish_sign_in(const shell::App& app, url::Url completion);

// Main thread, from the page-load handler: while a completion URL is held, every page the main
// window finishes loading shows the panel again (a start-up link's panel waits for the first
// page this way).
void show_pending_sign_in_prompt(const shell::WebView& view, shell::PageLoadPhase phase);

// Main thread, from the navigation hook: true when `target` is one of the held panel's answers
// (the navigation is then cancelled). Only the main window's own page may answer, and Continue
// counts only when a person's click or key press started it.
bool answer_sign_in_prompt(const shell::WebView& view, const url::Url& target,
                           const shell::NavigationInfo& info);

// The panel script for one held link: the embedded template with the two answers' URL texts.
std::optional<std::string> sign_in_prompt_script(std::string_view continue_url,
                                                 std::string_view cancel_url);

// The embedded template (src/program/js/sign_in_prompt.js); its placeholders "@CONTINUE_URL@" and
// "@CANCEL_URL@" stand where the answers' string literals go.
extern const std::string_view sign_in_prompt_script_template;

}  // namespace program
