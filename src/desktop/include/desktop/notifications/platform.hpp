// The platform layer the notifications feature runs on: delivery, the permission answer, clearing
// and the click path. The feature owns this interface; each platform implements it
// (notifications_shell on the shell's notification module).
//
// Threads: setup() on the main thread, once the application exists. send() and permission() are
// coroutines for the application's async runtime and must not block it. clear() on any thread.
// Ownership: the feature holds the platform for the program's lifetime; results are plain values.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <shell/handles.hpp>
#include <shell/notifications.hpp>
#include <shell/runtime.hpp>

namespace desktop::notifications {

// How long delivery waits for the acknowledgement and the permission for its answer, counted
// from the moment the request is handed to the platform.
inline constexpr std::chrono::seconds wait_limit{15};

// What the system says about notifications of this application.
using Permission = shell::NotificationPermission;

// "granted", "denied" or "prompt": the words the pages see.
std::string_view to_string(Permission permission) noexcept;

// A click on a delivered notification, with the identifier (target) it was sent with. Any thread.
using Clicked = std::function<void(const shell::App& app, const std::string& identifier)>;

class Platform {
public:
  virtual ~Platform() = default;

  // Connects the click path: a click on a notification delivered with a target calls `clicked`.
  // Later calls for the same application change nothing.
  virtual void setup(const shell::App& app, Clicked clicked) = 0;

  // Delivers a notification whose identity is `target` (a later one with the same target replaces
  // it); an empty target is a page's own notification, with no identity and no click path. Fails
  // with "notification delivery unavailable" when delivery fails or is dropped without an answer,
  // and "notification delivery timed out" after `limit`.
  virtual asio::awaitable<std::expected<void, std::string>> send(shell::App app, std::string target,
                                                                 std::string title,
                                                                 std::string body,
                                                                 shell::Duration limit) = 0;

  // The permission; `request` may show a prompt where the platform has one, and a request left
  // open is a refusal. Fails with "notification settings unavailable" when the platform cannot
  // answer, and "notification settings timed out" after `limit`.
  virtual asio::awaitable<std::expected<Permission, std::string>> permission(
      shell::App app, bool request, shell::Duration limit) = 0;

  // Closes every notification of the application still shown. Best effort: a failure leaves them.
  virtual void clear(const shell::App& app) = 0;
};

}  // namespace desktop::notifications
