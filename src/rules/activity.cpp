/*
 * Checks link text against fixed shapes and builds the hub's activation URL from an activity link.
 * The small character and length tests are shared: atom serves both public checks, safe_target
 * adds the path and section rules, and activity_link_target adds the scope and event rules. Input
 * is never corrected, only accepted or refused, and the activation URL is built from values that
 * have passed.
 */
#include "rules/activity.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include <vornix/build_settings.hpp>

namespace rules {
namespace {

constexpr std::size_t atom_max = 100;
constexpr std::size_t safe_target_max = 1500;
constexpr std::size_t thread_max = 100;
constexpr std::size_t scope_length = 64;
constexpr std::size_t event_min = 5;
constexpr std::size_t event_max = 110;
constexpr std::size_t activity_link_max = 2048;

constexpr std::array<std::string_view, 7> reserved_first_segments = {
    "api", "auth", "login", "desktop", "admin", "s", "my"};

constexpr bool is_ascii_alnum(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

constexpr bool is_lower_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

constexpr bool is_control(char c) noexcept {
  // char may be signed; without the cast a byte such as 0xC3 would be negative and count as a
  // control character.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

bool is_thread(std::string_view text) noexcept {
  return !text.empty() && text.size() <= thread_max && std::ranges::all_of(text, is_ascii_alnum);
}

bool is_scope(std::string_view text) noexcept {
  return text.size() == scope_length && std::ranges::all_of(text, is_lower_hex);
}

bool is_event(std::string_view text) noexcept {
  // Coarse bounds only. Accepted events run from 6 bytes ("chat:a") to 106 ("alert:" and a
  // 100-byte atom), because atom sets the tighter limits.
  if (text.size() < event_min || text.size() > event_max) return false;
  for (std::string_view kind : {std::string_view("chat:"), std::string_view("alert:")}) {
    if (text.starts_with(kind)) return atom(text.substr(kind.size()));
  }
  return false;
}

bool is_reserved_first_segment(std::string_view segment) noexcept {
  // Compares the whole segment: "api" is reserved, "apis" is not.
  return std::ranges::find(reserved_first_segments, segment) != reserved_first_segments.end();
}

// The query of /S/<third>: "item=" + atom for work; nothing or "thread=" + T for chat.
bool is_valid_section_query(std::string_view section, std::string_view query) noexcept {
  if (section == "work") {
    constexpr std::string_view prefix = "item=";
    return query.starts_with(prefix) && atom(query.substr(prefix.size()));
  }
  // An empty query is accepted, but "thread=" alone is not, because is_thread refuses empty text.
  if (section == "chat") {
    constexpr std::string_view prefix = "thread=";
    return query.empty() || (query.starts_with(prefix) && is_thread(query.substr(prefix.size())));
  }
  return false;
}

}  // namespace

bool atom(std::string_view text) noexcept {
  // The empty test is needed because all_of is true for an empty range.
  if (text.empty() || text.size() > atom_max) return false;
  return std::ranges::all_of(text,
                             [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

bool safe_target(std::string_view text) noexcept {
  if (text.size() > safe_target_max) return false;
  // With '%' refused, the segments compared below contain no percent-encoding that could later be
  // read as something else.
  if (text.find_first_of("#%\\") != std::string_view::npos) return false;
  if (std::ranges::any_of(text, is_control)) return false;

  // Without a '?' the path is the whole text. "/a/chat?" and "/a/chat" both give an empty query
  // and are treated alike.
  const std::size_t question = text.find('?');
  const std::string_view path = text.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : text.substr(question + 1);

  // Split at every '/', empty segments included; only three or four segments can be valid.
  std::array<std::string_view, 4> segments;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // Tested before the store, because a fifth segment would be written past the array:
    // "/a/tickets/k/x" splits into "", "a", "tickets", "k" and "x".
    if (count == segments.size()) return false;
    segments[count++] = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // A leading '/' produces the empty first segment: "/a/chat" gives "", "a", "chat" and a count of
  // 3. "a/chat/x" fails here, while "//a/chat" passes and fails next, since its second segment is
  // empty and so no atom.
  if (count < 3 || !segments[0].empty()) return false;
  if (!atom(segments[1]) || is_reserved_first_segment(segments[1])) return false;
  if (count == 3) return is_valid_section_query(segments[2], query);
  return segments[2] == "tickets" && atom(segments[3]) && query.empty();
}

std::optional<url::Url> activity_link_target(const url::Url& url) {
  if (url.scheme() != "hub" || url.host_string() != "activity") return std::nullopt;
  if (!url.username().empty() || !url.password().empty() || url.port()) return std::nullopt;
  if (url.fragment() || url.href().size() > activity_link_max) return std::nullopt;
  const std::string path = url.pathname();
  if (!path.empty() && path != "/") return std::nullopt;

  std::optional<std::string> slug;
  std::optional<std::string> scope;
  std::optional<std::string> event;
  for (const auto& [key, value] : url.query_pairs()) {
    if (key == "slug" && !slug && atom(value)) {
      slug = value;
    } else if (key == "scope" && !scope && is_scope(value)) {
      scope = value;
    } else if (key == "event" && !event && is_event(value)) {
      event = value;
    } else {
      return std::nullopt;  // unknown key, repeated key or invalid value
    }
  }
  // The loop refuses bad pairs but cannot notice absent ones; a link without a query arrives here
  // with all three unset.
  if (!slug || !scope || !event) return std::nullopt;

  std::optional<url::Url> target = url::Url::parse(build::hub_origin);
  if (!target) return std::nullopt;
  target->set_pathname("/desktop/activate");
  // The order is fixed here, so links that differ only in the order of their pairs give the same
  // URL.
  target->append_query_pairs({{"slug", *slug}, {"scope", *scope}, {"event", *event}});
  return target;
}

}  // namespace rules
