// The desktop-notification service, owned by shell core's notifications module
// (shell/core/notifications.cpp: the Notifications handle and the click handlers). Any thread;
// the callbacks run at most once, on any thread.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include <shell/handles.hpp>
#include <shell/notifications.hpp>

namespace shell {

class Notifier {
public:
  virtual ~Notifier() = default;

  virtual void notify(const Notification& notification,
                      std::function<void(std::expected<void, std::string>)> done) = 0;
  virtual void notification_permission(
      bool request,
      std::function<void(std::expected<NotificationPermission, std::string>)> answer) = 0;
  virtual Result remove_all_notifications() = 0;
};

}  // namespace shell
