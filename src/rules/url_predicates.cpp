#include "rules/url_predicates.hpp"

#include <optional>
#include <string_view>

#include <vornix/build_settings.hpp>

namespace rules {
namespace {

constexpr std::string_view sign_in_start_path = "/api/desktop/auth/start";
constexpr std::string_view login_path = "/login";
constexpr std::string_view callback_key = "callbackUrl";
constexpr std::string_view desktop_web_query = "desktopWeb=1";

bool is_https_on_hub_host(const url::Url& url) noexcept {
  return url.scheme() == "https" && url.has_host() && url.host_string() == build::hub_host;
}

bool is_hub_page(const url::Url& url, std::string_view path) noexcept {
  return is_https_on_hub_host(url) && url.pathname() == path;
}

// The hub origin parsed once; the parse of a constant cannot fail unless the build settings are
// broken, in which case nothing resolves against it.
const url::Url* hub_origin_url() noexcept {
  static const std::optional<url::Url> parsed = url::Url::parse(build::hub_origin);
  return parsed ? &*parsed : nullptr;
}

}  // namespace

bool is_allowed_app_url(const url::Url& url) noexcept {
  if (url.scheme() != "https" || !url.has_host()) return false;
  const std::string& host = url.host_string();
  return host == build::hub_host || host == build::service_domain;
}

bool is_desktop_auth_start_url(const url::Url& url) noexcept {
  return is_hub_page(url, sign_in_start_path);
}

bool is_desktop_auth_login_url(const url::Url& url) noexcept {
  if (!is_hub_page(url, login_path)) return false;
  const url::QueryPairs pairs = url.query_pairs();
  for (const auto& [key, value] : pairs) {
    if (key != callback_key) continue;
    // Only the first callbackUrl pair counts, whatever it resolves to.
    std::optional<url::Url> resolved = url::Url::parse(value);
    if (!resolved) {
      const url::Url* base = hub_origin_url();
      if (base == nullptr) return false;
      resolved = url::Url::parse(value, base);
    }
    return resolved && is_https_on_hub_host(*resolved) && is_desktop_auth_start_url(*resolved);
  }
  return false;
}

bool should_open_in_system_browser(const url::Url& url) noexcept {
  if (is_desktop_auth_start_url(url)) return true;
  if (is_desktop_auth_login_url(url)) return true;
  // The "Sign in on the web" link of the hand-off panel; its query is compared undecoded.
  return is_hub_page(url, login_path) && url.query() == desktop_web_query;
}

}  // namespace rules
