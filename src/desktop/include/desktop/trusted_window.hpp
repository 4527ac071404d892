// The trust checks of the desktop commands: which calling web view may use them.
//
// Threads: main thread only (they read the web view's committed URL). The answers are plain
// values owned by the caller.
#pragma once

#include <expected>
#include <string>

#include <shell/handles.hpp>
#include <url/url.hpp>

namespace desktop {

// Success when the web view is labelled "main" and the ASCII serialisation of the origin of the
// document committed in its top frame is exactly the hub origin (https, the hub host, default
// port). Otherwise "unavailable" when the URL cannot be read, else "untrusted origin".
std::expected<void, std::string> trusted_window(const shell::WebView& webview);

// The offline page's rule: the web view is labelled "main" and the full serialisation of its
// committed URL is exactly the offline page URL (no query, no fragment). Otherwise
// "untrusted origin", also when the URL cannot be read.
std::expected<void, std::string> offline_page_caller(const shell::WebView& webview);

// Downloads a person starts are saved only from the hub's own pages: the web view is labelled
// "main" and `page`, the document committed in its top frame, is on exactly the hub origin.
bool download_allowed(const shell::WebView& webview, const url::Url& page);

}  // namespace desktop
