/*
 * Checks notification requests, hands them to a Platform and routes clicks back to the
 * application. A send passes check_request and then deliver, which spawns a coroutine that waits
 * for the platform and settles the responder; a permission query spawns its own coroutine the same
 * way, and clearing is answered inside the call. Clicks take the reverse path: the handler
 * installed by setup validates the identifier again before it reaches the OpenLinks callback.
 */
#include "desktop/notifications/notifications.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <url/url.hpp>
#include <url/utf8.hpp>

#include "rules/activity.hpp"

namespace desktop::notifications {
namespace {

constexpr std::size_t max_title_bytes = 240;
constexpr std::size_t max_body_bytes = 1000;

// True when `text` is well-formed UTF-8 with no C0 or C1 control character.
bool plain_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    // Decodes one code point from the rest of the text; step.length then moves i to the next one,
    // so C2 85 is tested as U+0085 and refused.
    const url::Utf8Step step = url::decode_utf8(text.substr(i));
    if (!step.valid) return false;
    const char32_t cp = step.code_point;
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += step.length;
  }
  return true;
}

// Holds its own share of the platform, so the platform outlives a suspended wait even if the
// Notifications object is gone.
asio::awaitable<void> send_task(std::shared_ptr<Platform> platform, shell::App app,
                                std::string target, std::string title, std::string body,
                                shell::Responder responder, shell::Duration limit) {
  auto sent = co_await platform->send(std::move(app), std::move(target), std::move(title),
                                      std::move(body), limit);
  if (sent) {
    responder.resolve(nullptr);
  } else {
    responder.reject(sent.error());
  }
}

asio::awaitable<void> permission_task(std::shared_ptr<Platform> platform, shell::App app,
                                      bool request, shell::Responder responder,
                                      shell::Duration limit) {
  auto answer = co_await platform->permission(std::move(app), request, limit);
  if (answer) {
    responder.resolve(std::string(to_string(*answer)));
  } else {
    responder.reject(answer.error());
  }
}

}  // namespace

std::expected<void, std::string> check_request(std::string_view target, std::string_view title,
                                               std::string_view body) {
  auto parsed = url::Url::parse(target);
  if (!parsed) return std::unexpected(std::string("invalid target"));
  if (!rules::activity_link_target(*parsed))
    return std::unexpected(std::string("invalid notification"));
  return check_text(title, body);
}

std::expected<void, std::string> check_text(std::string_view title, std::string_view body) {
  // Sizes are bytes: a 240-byte title passes, 241 fails, and an empty body is accepted.
  if (title.empty() || title.size() > max_title_bytes || body.size() > max_body_bytes ||
      !plain_text(title) || !plain_text(body)) {
    return std::unexpected(std::string("invalid notification"));
  }
  return {};
}

std::string_view to_string(Permission permission) noexcept {
  switch (permission) {
    case Permission::granted:
      return "granted";
    case Permission::denied:
      return "denied";
    case Permission::prompt:
      return "prompt";
  }
  // Reached only by a value outside the three enumerators, which is then reported as a refusal.
  return "denied";
}

Notifications::Notifications(std::shared_ptr<Platform> platform, OpenLinks open,
                             shell::Duration limit)
    : platform_(std::move(platform)), open_(std::move(open)), limit_(limit) {}

std::expected<void, std::string> Notifications::setup(const shell::App& app) const {
  // Captures a copy of open_ rather than this, so the handler does not depend on the lifetime of
  // this object.
  platform_->setup(app, [open = open_](const shell::App& running, const std::string& identifier) {
    auto parsed = url::Url::parse(identifier);
    // Calling an empty std::function would throw, so a missing callback makes the click do
    // nothing.
    if (!parsed || !rules::activity_link_target(*parsed) || !open) return;
    open(running, std::vector<url::Url>{std::move(*parsed)});
  });
  return {};
}

void Notifications::send(shell::Invoke& call, std::string target, std::string title,
                         std::string body) const {
  if (auto valid = check_request(target, title, body); !valid) {
    call.responder.reject(valid.error());
    return;
  }
  deliver(call.app, std::move(target), std::move(title), std::move(body), call.responder);
}

// Performs no checks of its own: the text must have passed check_text, and a non-empty target
// check_request, before it gets here.
void Notifications::deliver(const shell::App& app, std::string target, std::string title,
                            std::string body, shell::Responder responder) const {
  // A stopped runtime drops the task and its responder, which the shell then rejects.
  (void)app.runtime().spawn(send_task(platform_, app, std::move(target), std::move(title),
                                      std::move(body), std::move(responder), limit_));
}

void Notifications::permission(shell::Invoke& call, bool request) const {
  (void)call.app.runtime().spawn(
      permission_task(platform_, call.app, request, call.responder, limit_));
}

void Notifications::clear(shell::Invoke& call) const {
  // Nothing the page could act on: a failure to close leaves the notifications as they are.
  platform_->clear(call.app);
  // The answer is null whatever happened above, because Platform::clear returns nothing.
  call.responder.resolve(nullptr);
}

}  // namespace desktop::notifications
