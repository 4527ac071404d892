// The three notification commands of the hub page: send, permission and clear.
//
// Threads: call them on the main thread (where the shell runs the command handler): the trust
// check reads the calling web view there. send and permission then continue as tasks on the
// application's async runtime and answer through the responder from there; clear answers before
// it returns.
// Ownership: the arguments are moved into the tasks; nothing is kept after the answer.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <shell/handles.hpp>
#include <shell/invoke.hpp>
#include <shell/runtime.hpp>

#include "desktop/notifications_linux/platform.hpp"

namespace desktop::notifications {

// The page's request before anything is handed to the platform: "invalid target" when the target
// does not parse as a URL, "invalid notification" when it is no valid activity link, the title
// is empty or over 240 bytes, the body is over 1000 bytes, or either holds a C0 or C1 control
// character (U+0000-U+001F, U+007F-U+009F) or is not UTF-8. Any thread.
std::expected<void, std::string> check_request(std::string_view target, std::string_view title,
                                               std::string_view body);

// The title and body part of check_request: "invalid notification" or success. Any thread.
std::expected<void, std::string> check_text(std::string_view title, std::string_view body);

// trusted_window, check_request, then platform::send; the answer is null or the failure message.
void desktop_notification_send(const shell::App& app, const shell::WebView& window,
                               std::string target, std::string title, std::string body,
                               shell::Responder responder,
                               shell::Duration limit = platform::wait_limit);

// trusted_window, then platform::permission; the answer is "granted", "denied" or "prompt".
void desktop_notification_permission(const shell::App& app, const shell::WebView& window,
                                     bool request, shell::Responder responder,
                                     shell::Duration limit = platform::wait_limit);

// trusted_window, then every notification of the application still shown is closed.
std::expected<void, std::string> desktop_notification_clear(const shell::App& app,
                                                            const shell::WebView& window);

}  // namespace desktop::notifications
