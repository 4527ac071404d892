/*
 * Implements the notifications platform on the shell's callback-based notification module. Both
 * send and permission turn a callback into an awaitable result in the same way: a one-slot
 * channel, a shared sender held by the callback, and a receive bounded by the caller's limit.
 * Clicks take a separate path, from the handler that setup registers to the clicked function.
 */
#include "desktop/notifications_shell/platform.hpp"

#include <memory>
#include <utility>

namespace desktop::notifications_shell {
namespace {

using notifications::Permission;

// Managed state that marks an application whose click path is set up.
struct ClickPath {};

// Sends one notification and reduces the outcome to success or one of two messages. A completion
// that reports failure gets the same "unavailable" text as a channel that closed unanswered; the
// backend's own error text is not passed on.
asio::awaitable<std::expected<void, std::string>> deliver(shell::App app,
                                                          shell::Notification notification,
                                                          shell::Duration limit) {
  const shell::Channel<bool> channel(1);
  auto slot = std::make_shared<shell::OneShotSender<bool>>(channel);
  shell::Notifications(app).send(std::move(notification), [slot](std::expected<void, std::string> done) { slot->send(done.has_value()); });
  // Gives up this coroutine's share, so the sender lives only as long as the completion that
  // captured it.
  slot.reset();
  auto outcome = co_await channel.receive_for(limit);
  channel.close();  // a late completion finds the channel closed
  if (outcome && *outcome) co_return std::expected<void, std::string>();
  if (!outcome && outcome.error() == shell::RecvError::timed_out) {
    co_return std::unexpected(std::string("notification delivery timed out"));
  }
  co_return std::unexpected(std::string("notification delivery unavailable"));
}

// The platform on the shell's notification module, whichever backend runs it.
class ShellPlatform final : public notifications::Platform {
public:
  void setup(const shell::App& app, notifications::Clicked clicked) override {
    // A false result means the marker is already managed, so a second setup does not register
    // another click handler.
    if (!app.manage<ClickPath>()) return;
    // The handler holds a weak reference, so it does not keep the application alive; once the
    // application is gone, the click is dropped.
    shell::Notifications(app).on_activated(
        [weak = app.weak(), clicked = std::move(clicked)](const std::string& tag) {
          const shell::App running(weak.lock());
          if (running && clicked) clicked(running, tag);
        });
  }

  asio::awaitable<std::expected<void, std::string>> send(shell::App app, std::string target,
                                                         std::string title, std::string body,
                                                         shell::Duration limit) override {
    shell::Notification notification{std::move(target), std::move(title), std::move(body)};
    co_return co_await deliver(std::move(app), std::move(notification), limit);
  }

  asio::awaitable<std::expected<Permission, std::string>> permission(
      shell::App app, bool request, shell::Duration limit) override {
    const shell::Channel<Permission> channel(1);
    auto slot = std::make_shared<shell::OneShotSender<Permission>>(channel);
    shell::Notifications(app).permission(request, [slot](std::expected<Permission, std::string> answer) {
      if (answer) {
        slot->send(*answer);
      } else {
        // Closing without a value ends the wait early, and the caller gets the "unavailable"
        // message instead of a timeout.
        slot->close();
      }
    });
    slot.reset();
    auto outcome = co_await channel.receive_for(limit);
    channel.close();
    if (outcome) {
      // A request is answered as an authorization: anything but "granted" is a refusal.
      if (request && *outcome == Permission::prompt) co_return Permission::denied;
      co_return *outcome;
    }
    if (outcome.error() == shell::RecvError::timed_out) {
      co_return std::unexpected(std::string("notification settings timed out"));
    }
    co_return std::unexpected(std::string("notification settings unavailable"));
  }

  void clear(const shell::App& app) override { (void)shell::Notifications(app).remove_all(); }
};

}  // namespace

std::shared_ptr<notifications::Platform> make_platform() {
  return std::make_shared<ShellPlatform>();
}

}  // namespace desktop::notifications_shell
