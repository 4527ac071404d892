// The grant-table check: may this page, in this window, call this command?
//
// The grant table (shell/grants.hpp, Context::security.grant_table) holds per command key its
// allow and deny entries; an entry is local or remote ("<scheme>://<host>[:port]") and names
// window and web-view label patterns. A label pattern is a label, where '*' stands for any run
// of characters.
//
// A call is allowed when the command has an allow entry whose window patterns match the window
// label (or whose web-view patterns match the web-view label) and whose context matches the
// page, and no deny entry matches the same way. A local context matches a page served from the
// asset origin; a remote pattern matches a page with the same scheme, the same host and the same
// port (the scheme's default when the pattern names none), whatever its path, query, fragment or
// user info. So "https://hub.example" does not match "https://hub.example:8443/".
//
// Pure functions of their arguments: any thread. Nothing throws; an entry whose remote pattern
// does not parse matches no page.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <url/url.hpp>

#include <shell/grants.hpp>
#include <shell/invoke.hpp>

namespace shell::acl {

struct Call {
  std::string_view command;        // "desktop_retry", "plugin:updater|check"
  std::string_view window_label;   // the calling window
  std::string_view webview_label;  // the calling web view
  const url::Url* page = nullptr;  // the committed top-level URL; null when it is unknown
};

// "Command <key> not allowed by ACL".
std::string not_allowed_message(std::string_view command);

// True when `page` is served from `asset_origin` (same scheme, host and port).
bool is_local(const url::Url& page, std::string_view asset_origin);

// True when the remote pattern ("https://host") matches `page` as described above.
bool remote_pattern_matches(std::string_view pattern, const url::Url& page);

// '*' matches any run of characters; everything else matches itself.
bool label_matches(std::string_view pattern, std::string_view label);

// The check itself. Error: the rejection message (always not_allowed_message(call.command)).
std::expected<void, std::string> check(const GrantTable& grant_table, const Call& call,
                                       std::string_view asset_origin);

// The shell's permission gate over check(), reading the calling document from the Invoke (its
// URL and the origin the IPC door computed). The asset origin's is computed once, here.
PermissionCheck permission_check(std::string asset_origin);

}  // namespace shell::acl
