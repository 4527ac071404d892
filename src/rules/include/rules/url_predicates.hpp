// Classification of the URLs a web view is about to load: app URLs that may load in the window,
// and the sign-in URLs that leave it for the default browser.
//
// Pure functions of a parsed URL and the build settings: any thread may call them. They compare
// whole components exactly and case-sensitively, never throw, and answer false for anything
// unexpected.
#pragma once

#include <url/url.hpp>

namespace rules {

// https on the hub host or on the service domain itself (port, user info, path, query and
// fragment ignored). Other sub-domains of the service domain and plain http are not app URLs.
bool is_allowed_app_url(const url::Url& url) noexcept;

// https on the hub host with the path "/api/desktop/auth/start" exactly; any query.
bool is_desktop_auth_start_url(const url::Url& url) noexcept;

// https on the hub host with the path "/login" whose first "callbackUrl" pair resolves (as an
// absolute URL, else relative to the hub origin) to the sign-in start URL on the hub host.
bool is_desktop_auth_login_url(const url::Url& url) noexcept;

// The start URL, the login URL above, or the hub's "/login" with the raw query "desktopWeb=1".
bool should_open_in_system_browser(const url::Url& url) noexcept;

}  // namespace rules
