// Desktop notifications: the shell's notification module and its handle.
//
// The backend talks to the system's notification server; this module adds what every program
// needs on top: a gate for an application that has ended, and the click handlers, which it keeps
// in the application's managed state (so they live and end with the application).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <shell/error.hpp>

namespace shell {

class App;

namespace detail {
struct AppState;
}

// A desktop notification for the system's notification server.
struct Notification {
  std::string tag;  // identity: a later notification with the same tag replaces the earlier one
  std::string title;
  std::string body;
};

// What the system says about notifications of this application.
enum class NotificationPermission : std::uint8_t { granted, denied, prompt };

// A handle on the application's notifications: cheap to copy, any thread. It does not keep the
// application alive; once the application has ended, sends and questions are answered with
// "the application has ended" and clearing answers ErrorCode::loop_gone.
// `done` and `answer` run on a thread of the backend's choosing, at most once each; they may never
// run if the server never answers.
class Notifications {
public:
  explicit Notifications(const App& app);

  void send(Notification notification,
            std::function<void(std::expected<void, std::string>)> done) const;
  // `request` may show a prompt where the platform has one.
  void permission(
      bool request,
      std::function<void(std::expected<NotificationPermission, std::string>)> answer) const;
  std::expected<void, Error> remove_all() const;
  // The user clicked a notification: `handler(tag)` on the main thread, for every handler added.
  void on_activated(std::function<void(const std::string& tag)> handler) const;

private:
  std::weak_ptr<detail::AppState> app_;
};

}  // namespace shell
