// Desktop notifications over org.freedesktop.Notifications (shell::gtk only).
//
// Threads: construct and destroy on the main thread (the ActionInvoked subscription is bound to
// its main context). notify/permission/remove_all may be called from any thread; their answers
// arrive on the main thread, at most once, and never when the loop has ended first.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <shell/handles.hpp>
#include <shell/notifications.hpp>

namespace shell::gtk {

class Notifications {
public:
  Notifications();
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // A later notification with the same tag replaces the earlier one. A click on its default
  // action calls `on_activate(tag)`.
  void notify(const Notification& notification,
              std::function<void(std::expected<void, std::string>)> done,
              std::function<void(std::string)> on_activate);
  // Granted when a notification server is present, denied otherwise (no prompt exists).
  void permission(bool request,
                  std::function<void(std::expected<NotificationPermission, std::string>)> answer);
  std::expected<void, std::string> remove_all();

  struct State;

private:
  std::shared_ptr<State> state_;
};

}  // namespace shell::gtk
