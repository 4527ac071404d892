/*
 * Guards and answers three notification commands from a web page. Each command first asks
 * trusted_window about the calling web view; send then runs check_request over the target, title
 * and body. Sending and the permission query continue in coroutines spawned on the application's
 * runtime, which own their arguments and settle the responder once the platform returns. Clearing
 * runs entirely within the call and reports through its return value.
 */
#include "desktop/notifications/commands.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include <url/url.hpp>

#include "desktop/trusted_window.hpp"
#include "rules/activity.hpp"

namespace desktop::notifications {
namespace {

// Both limits count UTF-8 bytes, not characters: 120 two-byte letters fill a title, and one more
// makes it 242 bytes and refused.
constexpr std::size_t max_title_bytes = 240;
constexpr std::size_t max_body_bytes = 1000;

// True when `text` is well-formed UTF-8 with no C0 or C1 control character.
bool plain_text(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0;
    std::size_t length = 0;
    if (lead < 0x80) {
      cp = lead;
      length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1Fu;
      length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0Fu;
      length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07u;
      length = 4;
    } else {
      return false;
    }
    // Checked before the loop reads text[i + k], so a sequence cut off at the end is refused
    // rather than read past the view.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six low bits: for C3 A9, cp starts as 3 and becomes (3 << 6) |
      // 0x29 = 0xE9.
      cp = (cp << 6) | (next & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // C0 AF decodes to 0x2F with length 2, below smallest[2] = 0x80, so this overlong slash is
    // refused.
    if (cp < smallest[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    // Tested on the decoded value, since bytes 0x80 to 0x9F are legal inside longer sequences; tab
    // and newline are refused too.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += length;
  }
  return true;
}

// Parameters are taken by value because the coroutine outlives the call that spawned it;
// references to the caller's arguments could dangle while it is suspended.
asio::awaitable<void> send_task(shell::App app, std::string target, std::string title,
                                std::string body, shell::Responder responder,
                                shell::Duration limit) {
  auto sent = co_await platform::send(std::move(app), std::move(target), std::move(title),
                                      std::move(body), limit);
  if (sent) {
    responder.resolve(nullptr);
  } else {
    responder.reject(sent.error());
  }
}

asio::awaitable<void> permission_task(shell::App app, bool request, shell::Responder responder,
                                      shell::Duration limit) {
  auto answer = co_await platform::permission(std::move(app), request, limit);
  if (answer) {
    responder.resolve(*answer);
  } else {
    responder.reject(answer.error());
  }
}

}  // namespace

std::expected<void, std::string> check_request(std::string_view target, std::string_view title,
                                               std::string_view body) {
  auto parsed = url::Url::parse(target);
  if (!parsed) return std::unexpected(std::string("invalid target"));
  if (!activity_link_target(*parsed)) return std::unexpected(std::string("invalid notification"));
  return check_text(title, body);
}

std::expected<void, std::string> check_text(std::string_view title, std::string_view body) {
  // An empty body passes, an empty title does not. The size tests come first, so decoding never
  // runs over oversized text.
  if (title.empty() || title.size() > max_title_bytes || body.size() > max_body_bytes ||
      !plain_text(title) || !plain_text(body)) {
    return std::unexpected(std::string("invalid notification"));
  }
  return {};
}

void desktop_notification_send(const shell::App& app, const shell::WebView& window,
                               std::string target, std::string title, std::string body,
                               shell::Responder responder, shell::Duration limit) {
  if (auto trusted = trusted_window(window); !trusted) {
    responder.reject(trusted.error());
    return;
  }
  // Runs while the strings are still intact; the spawn below moves them away.
  if (auto valid = check_request(target, title, body); !valid) {
    responder.reject(valid.error());
    return;
  }
  // A stopped runtime drops the task and its responder, which the shell then rejects.
  (void)app.runtime().spawn(send_task(app, std::move(target), std::move(title), std::move(body),
                                      std::move(responder), limit));
}

void desktop_notification_permission(const shell::App& app, const shell::WebView& window,
                                     bool request, shell::Responder responder,
                                     shell::Duration limit) {
  if (auto trusted = trusted_window(window); !trusted) {
    responder.reject(trusted.error());
    return;
  }
  (void)app.runtime().spawn(permission_task(app, request, std::move(responder), limit));
}

std::expected<void, std::string> desktop_notification_clear(const shell::App& app,
                                                            const shell::WebView& window) {
  // A refusal travels back as the return value, since this command has no responder.
  if (auto trusted = trusted_window(window); !trusted) return trusted;
  // Nothing the page could act on: a failure to close leaves the notifications as they are.
  (void)app.remove_all_notifications();
  return {};
}

}  // namespace desktop::notifications
