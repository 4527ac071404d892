#include <shell/acl.hpp>

#include <shell/assets.hpp>

#include <optional>
#include <utility>

namespace shell::acl {
namespace {

bool any_label_matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& pattern : patterns) {
    if (label_matches(pattern, label)) return true;
  }
  return false;
}

bool context_matches(const GrantEntry& entry, const Call& call, const url::Url* asset_origin) {
  if (call.page == nullptr) return false;
  const bool local = asset_origin != nullptr && same_origin(*call.page, *asset_origin);
  if (entry.local) return local;
  return !local && entry.remote && same_origin(*call.page, *entry.remote);
}

bool any_entry_matches(const std::vector<GrantEntry>& entries, const Call& call,
                       const url::Url* asset_origin) {
  for (const auto& entry : entries) {
    const bool caller = any_label_matches(entry.windows, call.window_label) ||
                        any_label_matches(entry.webviews, call.webview_label);
    if (caller && context_matches(entry, call, asset_origin)) return true;
  }
  return false;
}

std::expected<void, std::string> check_parsed(const GrantTable& grant_table, const Call& call,
                                              const url::Url* asset_origin) {
  const auto refuse = [&] { return std::unexpected(not_allowed_message(call.command)); };
  const auto grant = grant_table.commands.find(call.command);
  if (grant == grant_table.commands.end()) return refuse();
  if (any_entry_matches(grant->second.deny, call, asset_origin)) return refuse();
  if (!any_entry_matches(grant->second.allow, call, asset_origin)) return refuse();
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
  const std::optional<url::Url> origin = url::Url::parse(asset_origin);
  return origin && same_origin(page, *origin);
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
  const std::optional<url::Url> origin = url::Url::parse(asset_origin);
  return check_parsed(grant_table, call, origin ? &*origin : nullptr);
}

PermissionCheck permission_check(std::string asset_origin) {
  return [origin = url::Url::parse(asset_origin)](
             const Invoke& invoke, const GrantTable& grants) -> std::expected<void, std::string> {
    const Call call{invoke.command, invoke.window.label(), invoke.webview.label(),
                    invoke.url ? &*invoke.url : nullptr};
    return check_parsed(grants, call, origin ? &*origin : nullptr);
  };
}

}  // namespace shell::acl
