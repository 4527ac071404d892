#include <shell/acl.hpp>

#include <optional>
#include <utility>

namespace shell::acl {
namespace {

bool same_authority(const url::Url& a, const url::Url& b) {
  return a.scheme() == b.scheme() && a.has_host() && b.has_host() &&
         a.host_string() == b.host_string() && a.port() == b.port();
}

bool any_label_matches(const nlohmann::json& entry, const char* key, std::string_view label) {
  const auto list = entry.find(key);
  if (list == entry.end() || !list->is_array()) return false;
  for (const auto& pattern : *list) {
    if (pattern.is_string() && label_matches(pattern.get_ref<const std::string&>(), label)) {
      return true;
    }
  }
  return false;
}

bool context_matches(const nlohmann::json& entry, const Call& call, std::string_view asset_origin) {
  if (call.page == nullptr) return false;
  const auto context = entry.find("context");
  if (context == entry.end() || !context->is_string()) return false;
  const std::string& kind = context->get_ref<const std::string&>();
  const bool local = is_local(*call.page, asset_origin);
  if (kind == "local") return local;
  if (kind != "remote" || local) return false;
  const auto pattern = entry.find("url");
  return pattern != entry.end() && pattern->is_string() &&
         remote_pattern_matches(pattern->get_ref<const std::string&>(), *call.page);
}

bool entry_matches(const nlohmann::json& entry, const Call& call, std::string_view asset_origin) {
  if (!entry.is_object()) return false;
  const bool caller = any_label_matches(entry, "windows", call.window_label) ||
                      any_label_matches(entry, "webviews", call.webview_label);
  return caller && context_matches(entry, call, asset_origin);
}

bool any_entry_matches(const nlohmann::json& grant, const char* key, const Call& call,
                       std::string_view asset_origin) {
  const auto list = grant.find(key);
  if (list == grant.end() || !list->is_array()) return false;
  for (const auto& entry : *list) {
    if (entry_matches(entry, call, asset_origin)) return true;
  }
  return false;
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
  return origin && same_authority(page, *origin);
}

bool remote_pattern_matches(std::string_view pattern, const url::Url& page) {
  const std::optional<url::Url> parsed = url::Url::parse(pattern);
  // The parser drops a port equal to the scheme's default, on both sides, so an explicit
  // default port matches a pattern without one and any other port does not.
  return parsed && same_authority(page, *parsed);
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

std::expected<void, std::string> check(const nlohmann::json& grant_table, const Call& call,
                                       std::string_view asset_origin) {
  const auto refuse = [&] { return std::unexpected(not_allowed_message(call.command)); };
  if (!grant_table.is_object()) return refuse();
  const auto commands = grant_table.find("commands");
  if (commands == grant_table.end() || !commands->is_object()) return refuse();
  const auto grant = commands->find(call.command);
  if (grant == commands->end() || !grant->is_object()) return refuse();
  if (any_entry_matches(*grant, "deny", call, asset_origin)) return refuse();
  if (!any_entry_matches(*grant, "allow", call, asset_origin)) return refuse();
  return {};
}

PermissionCheck permission_check(std::string asset_origin) {
  return [asset_origin = std::move(asset_origin)](const Invoke& invoke,
                                                  const nlohmann::json& grants)
             -> std::expected<void, std::string> {
    const Call call{invoke.command, invoke.window.label(), invoke.webview.label(),
                    invoke.url ? &*invoke.url : nullptr};
    return check(grants, call, asset_origin);
  };
}

}  // namespace shell::acl
