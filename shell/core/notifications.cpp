/*
 * Forwards notification calls to the backend's Notifier and brings activations back to the
 * program's handlers. Each outgoing call first needs the application state and then a notifier; if
 * either is missing, the caller gets an error, through the callback where the method takes one. In
 * the other direction, on_activated() collects handlers in a managed NotificationClicks, which
 * on_notification_activated() calls with the tag.
 */
#include <shell/notifications.hpp>

#include <utility>

#include "app_state.hpp"

namespace shell {

using detail::AppState;
using detail::NotificationClicks;

using detail::application_ended;
using detail::live;

Notifications::Notifications(const App& app) : app_(app.weak()) {}

void Notifications::send(Notification notification,
                         std::function<void(std::expected<void, std::string>)> done) const {
  auto state = live(app_);
  if (!state) {
    if (done) done(std::unexpected(application_ended));
    return;
  }
  auto notifier = state->offered<Notifier>();
  if (!notifier) {
    if (done) done(std::unexpected(notifier.error().message));
    return;
  }
  (*notifier)->notify(notification, std::move(done));
}

void Notifications::permission(
    bool request,
    std::function<void(std::expected<NotificationPermission, std::string>)> answer) const {
  auto state = live(app_);
  if (!state) {
    if (answer) answer(std::unexpected(application_ended));
    return;
  }
  auto notifier = state->offered<Notifier>();
  if (!notifier) {
    if (answer) answer(std::unexpected(notifier.error().message));
    return;
  }
  (*notifier)->notification_permission(request, std::move(answer));
}

std::expected<void, Error> Notifications::remove_all() const {
  auto state = live(app_);
  if (!state) return std::unexpected(detail::application_ended_error());
  auto notifier = state->offered<Notifier>();
  if (!notifier) return std::unexpected(notifier.error());
  return (*notifier)->remove_all_notifications();
}

void detail::AppState::on_notification_activated(const std::string& tag) {
  // The state exists only once a handler was added; an activation before that is dropped, not kept
  // for later.
  if (auto* clicks = app().try_state<NotificationClicks>()) clicks->call(tag);
}

void Notifications::on_activated(std::function<void(const std::string& tag)> handler) const {
  auto state = app_.lock();
  // An ended application or an empty handler is ignored without an error.
  if (!state || !handler) return;
  const App app(state);
  app.manage<NotificationClicks>();  // the first handler brings the module's state
  app.state<NotificationClicks>().add(std::move(handler));
}

}  // namespace shell
