// Deep-link dispatch: each accepted activity or open link, and each sign-in link that a pending
// hand-off lets through or the person confirms, becomes one navigation of the main window, which
// then comes to the front.
//
// Threads: any thread may call these functions; they only classify and spawn tasks on the
// application's async runtime, and every window request happens on the main thread.
// Ownership: the URLs are copied into the tasks; nothing is kept between calls.
#pragma once

#include <vector>

#include <shell/handles.hpp>
#include <url/url.hpp>

namespace program {

// Classifies each link on its own and spawns one task per accepted link; rejected links are
// dropped without a log line. An activity or open link's task is its dispatch task. A sign-in
// link's task first takes the pending hand-off (program/sign_in.hpp): when there was one, it
// goes on as the dispatch task; otherwise it posts the link to the main thread, where it waits
// for the person's answer to the "Finish signing in?" panel. No URL, token or error text is
// logged.
void handle_deep_links(const shell::App& app, const std::vector<url::Url>& links);

// Spawns the dispatch task of one target: it logs "event=deep_link_queued" and posts the
// main-thread steps: look up the window "main", navigate its web view to the target, then show,
// unminimize and focus it, logging what fails.
void dispatch_deep_link(const shell::App& app, url::Url target);

}  // namespace program
