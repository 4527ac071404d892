// The trust checks of the desktop commands: which calling web view may use them.
//
// Threads: any. The command gates read the calling document from the call (its committed URL
// and origin, read once where the call came in), never from the web view. The answers are
// plain values owned by the caller.
#pragma once

#include <expected>
#include <string>

#include <shell/handles.hpp>
#include <shell/invoke.hpp>
#include <url/url.hpp>

namespace desktop {

// Success when the calling web view is labelled "main" and the origin of the calling document
// is exactly the hub origin (https, the hub host, default port). Otherwise "unavailable" when
// the call carries no document, else "untrusted origin".
std::expected<void, std::string> trusted_window(const shell::Invoke& call);

// The offline page's rule: the calling web view is labelled "main" and the full serialisation of
// the calling document's URL is exactly the offline page URL (no query, no fragment). Otherwise
// "untrusted origin", also when the call carries no document.
std::expected<void, std::string> offline_page_caller(const shell::Invoke& call);

// Downloads a person starts are saved only from the hub's own pages: the web view is labelled
// "main" and `page`, the document committed in its top frame, is on exactly the hub origin.
bool download_allowed(const shell::WebView& webview, const url::Url& page);

// Whether the top-level document `page` of `webview` may ask the person for the camera, the
// microphone or the screen: a hub page in the main window. The offline page, asset pages and
// any other site are refused without asking.
bool media_allowed(const shell::WebView& webview, const url::Url& page);

}  // namespace desktop
