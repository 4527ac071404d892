// Deep-link dispatch: each accepted sign-in, activity or open link becomes one navigation of the
// main window, which then comes to the front.
//
// Threads: any thread may call these functions; they only classify and spawn tasks on the
// application's async runtime, and every window request happens on the main thread.
// Ownership: the URLs are copied into the tasks; nothing is kept between calls.
#pragma once

#include <vector>

#include <shell/handles.hpp>
#include <url/url.hpp>

namespace hub {

// Classifies each link on its own and spawns one dispatch task per accepted link; rejected
// links are dropped without a log line. A task logs "event=deep_link_queued" and posts the
// main-thread steps: look up the window "main", navigate its web view to the target, then
// show, unminimize and focus it, logging what fails. No URL, token or error text is logged.
void handle_deep_links(const shell::App& app, const std::vector<url::Url>& links);

}  // namespace hub
