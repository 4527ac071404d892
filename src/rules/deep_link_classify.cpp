/*
 * Turns a parsed deep link into a kind and a hub URL by trying the sign-in, activity and open
 * rules in turn. Each rule returns a complete target or nothing, so classify_deep_link needs no
 * shape test of its own. Targets are built on the hub origin from the build settings; the link
 * contributes only checked query values or an in-app path.
 */
#include "rules/deep_link_classify.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include <vornix/build_settings.hpp>

#include "rules/activity.hpp"

namespace rules {
namespace {

constexpr std::size_t token_max = 4096;
constexpr std::size_t return_to_max = 2048;
constexpr std::size_t open_link_max = 2048;

bool is_token_byte(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool is_valid_token(std::string_view value) noexcept {
  return !value.empty() && value.size() <= token_max && std::ranges::all_of(value, is_token_byte);
}

bool is_valid_return_to(std::string_view value) noexcept {
  if (value.empty() || value.size() > return_to_max) return false;
  // One leading slash keeps the value a path; in a relative URL "//a/b" would name the host "a".
  if (!value.starts_with('/') || value.starts_with("//")) return false;
  // URL parsers read a backslash in an https URL as a slash, so "/\a" would act like "//a".
  if (value.find('\\') != std::string_view::npos) return false;
  if (value.find("%5C") != std::string_view::npos || value.find("%5c") != std::string_view::npos)
    return false;
  return std::ranges::none_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

bool is_sign_in_link(const url::Url& link) {
  return link.scheme() == "zelhub" && link.host_string() == "auth" && link.pathname() == "/sso";
}

bool has_empty_or_root_path(const url::Url& link) {
  const std::string path = link.pathname();
  return path.empty() || path == "/";
}

}  // namespace

std::optional<url::Url> sign_in_link_target(const url::Url& link) {
  if (!is_sign_in_link(link)) return std::nullopt;
  std::optional<std::string> token;
  std::string return_to = "/";
  for (const auto& [key, value] : link.query_pairs()) {
    if (key == "token") {
      // An invalid token leaves an earlier valid one in place.
      if (is_valid_token(value)) token = value;
    } else if (key == "returnTo") {
      // Unlike the token, an invalid later value discards an earlier valid one: "/a" followed by
      // "b" ends as "/".
      return_to = is_valid_return_to(value) ? value : "/";
    }
  }
  if (!token) return std::nullopt;

  std::optional<url::Url> target = url::Url::parse(build::hub_origin);
  if (!target) return std::nullopt;
  target->set_pathname("/desktop/sso");
  target->append_query_pairs({{"token", *token}, {"returnTo", return_to}});
  return target;
}

std::optional<url::Url> open_link_target(const url::Url& link) {
  if (link.scheme() != "hub" || link.host_string() != "open") return std::nullopt;
  if (!link.username().empty() || !link.password().empty() || link.port() || link.fragment())
    return std::nullopt;
  if (link.href().size() > open_link_max) return std::nullopt;
  const url::QueryPairs pairs = link.query_pairs();
  // An extra or repeated pair refuses the whole link, whereas the sign-in rule skips keys it does
  // not know.
  if (pairs.size() != 1 || pairs.front().first != "path") return std::nullopt;
  if (!has_empty_or_root_path(link)) return std::nullopt;
  const std::string& value = pairs.front().second;
  if (!rules::safe_target(value)) return std::nullopt;
  // safe_target has ensured one '/' followed by an atom, so the value resolves as a path and
  // cannot replace the origin's host.
  return url::Url::parse(value, build::hub_origin);
}

std::optional<DeepLink> classify_deep_link(const url::Url& link) {
  // The three shapes differ in scheme or host, so at most one rule can accept a link and the order
  // does not change the result.
  if (std::optional<url::Url> target = sign_in_link_target(link))
    return DeepLink{DeepLinkKind::sign_in, std::move(*target)};
  if (std::optional<url::Url> target = rules::activity_link_target(link))
    return DeepLink{DeepLinkKind::activity, std::move(*target)};
  if (std::optional<url::Url> target = open_link_target(link))
    return DeepLink{DeepLinkKind::open, std::move(*target)};
  return std::nullopt;
}

std::string_view to_string(DeepLinkKind kind) noexcept {
  switch (kind) {
    case DeepLinkKind::sign_in:
      return "sign-in";
    case DeepLinkKind::activity:
      return "activity";
    case DeepLinkKind::open:
      return "open";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new kind is not handled.
  return "open";
}

}  // namespace rules
