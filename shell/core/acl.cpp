#include <shell/acl.hpp>

#include <shell/assets.hpp>
#include <shell/origin.hpp>

#include <optional>
#include <utility>

namespace shell::acl {
namespace {

// The origin a page is matched by: empty when the page is unknown or has no host, which no
// entry matches.
std::string_view page_origin(const url::Url* page, std::string_view origin) {
  return page != nullptr && page->has_host() ? origin : std::string_view();
}

// The asset origin's text, or empty when it does not parse or names no host.
std::string asset_origin_of(std::string_view asset_origin) {
  const std::optional<url::Url> origin = url::Url::parse(asset_origin);
  return origin && origin->has_host() ? origin_of(*origin) : std::string();
}

bool any_label_matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& pattern : patterns) {
    if (label_matches(pattern, label)) return true;
  }
  return false;
}

// `page` is the calling page's origin (page_origin), `assets` the asset origin's (asset_origin_of).
bool context_matches(const GrantEntry& entry, std::string_view page, std::string_view assets) {
  if (page.empty()) return false;
  const bool local = !assets.empty() && page == assets;
  if (entry.local) return local;
  return !local && !entry.remote_origin.empty() && page == entry.remote_origin;
}

bool any_entry_matches(const std::vector<GrantEntry>& entries, const Call& call,
                       std::string_view page, std::string_view assets) {
  for (const auto& entry : entries) {
    const bool caller = any_label_matches(entry.windows, call.window_label) ||
                        any_label_matches(entry.webviews, call.webview_label);
    if (caller && context_matches(entry, page, assets)) return true;
  }
  return false;
}

std::expected<void, std::string> check_origin(const GrantTable& grant_table, const Call& call,
                                              std::string_view page, std::string_view assets) {
  const auto refuse = [&] { return std::unexpected(not_allowed_message(call.command)); };
  const auto grant = grant_table.commands.find(call.command);
  if (grant == grant_table.commands.end()) return refuse();
  if (any_entry_matches(grant->second.deny, call, page, assets)) return refuse();
  if (!any_entry_matches(grant->second.allow, call, page, assets)) return refuse();
  return {};
}

}  // namespace

std::string not_allowed_message(std::string_view command) {
  std::string message = "Command ";
  message.append(command);
  message.append(" not allowed by ACL");
  return message;
}

bool is_local(const url::Url& page, std::string_view asset_origin) {
  const std::string assets = asset_origin_of(asset_origin);
  return !assets.empty() && page.has_host() && origin_of(page) == assets;
}

bool remote_pattern_matches(std::string_view pattern, const url::Url& page) {
  const std::optional<url::Url> parsed = url::Url::parse(pattern);
  // The parser drops a port equal to the scheme's default, on both sides, so an explicit
  // default port matches a pattern without one and any other port does not.
  return parsed && same_origin(page, *parsed);
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one backtrack point: linear in practice, never recursive.
  std::size_t p = 0, l = 0;
  std::optional<std::pair<std::size_t, std::size_t>> star;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = std::pair{++p, l};
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star) {
      p = star->first;
      l = ++star->second;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::expected<void, std::string> check(const GrantTable& grant_table, const Call& call,
                                       std::string_view asset_origin) {
  const std::string origin = call.page != nullptr ? origin_of(*call.page) : std::string();
  return check_origin(grant_table, call, page_origin(call.page, origin),
                      asset_origin_of(asset_origin));
}

PermissionCheck permission_check(std::string asset_origin) {
  return [assets = asset_origin_of(asset_origin)](
             const Invoke& invoke, const GrantTable& grants) -> std::expected<void, std::string> {
    const url::Url* page = invoke.url ? &*invoke.url : nullptr;
    const Call call{invoke.command, invoke.window.label(), invoke.webview.label(), page};
    // The origin the IPC door computed and checked the calling frame against.
    return check_origin(grants, call, page_origin(page, invoke.origin), assets);
  };
}

}  // namespace shell::acl
