/*
 * Adapts the desktop notification functions to the hub's command table: each hook takes the app
 * and web view out of the call and forwards them with its arguments.
 */
#include "program/notification_hooks.hpp"

#include <utility>

#include "desktop/notifications/commands.hpp"
#include "program/deep_links.hpp"

namespace desktop::notifications {

hub::NotificationCommands command_hooks() {
  hub::NotificationCommands hooks;
  hooks.send = [](shell::Invoke& call, std::string target, std::string title, std::string body) {
    desktop_notification_send(call.app, call.webview, std::move(target), std::move(title),
                              std::move(body), call.responder);
  };
  hooks.permission = [](shell::Invoke& call, bool request) {
    desktop_notification_permission(call.app, call.webview, request, call.responder);
  };
  hooks.clear = [](shell::Invoke& call) {
    // This function returns its outcome and is not given the responder, so the hook answers the
    // call itself, once, by rejecting or resolving it.
    if (auto cleared = desktop_notification_clear(call.app, call.webview); !cleared) {
      call.responder.reject(cleared.error());
    } else {
      call.responder.resolve(nullptr);
    }
  };
  return hooks;
}

std::expected<void, std::string> setup_step(const shell::App& app) {
  platform::setup(app, hub::handle_deep_links);
  return {};
}

}  // namespace desktop::notifications
