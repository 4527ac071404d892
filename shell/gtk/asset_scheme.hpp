// The asset origin: a custom URI scheme of the web context, registered as secure, whose requests
// the shell core answers from the embedded assets (shell::gtk only).
//
// Threads: main thread only. Ownership: the backend owns it and keeps it until the web context
// that calls it is gone.
#pragma once

#include <webkit2/webkit2.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <url/url.hpp>

#include <shell/backend.hpp>

namespace shell::gtk {

class AssetScheme {
public:
  // The scheme of `origin` ("app://localhost"); an origin that is not a URL with a custom
  // scheme is an error.
  static std::expected<std::unique_ptr<AssetScheme>, std::string> make(BackendHost& host,
                                                                       std::string_view origin);
  AssetScheme(const AssetScheme&) = delete;
  AssetScheme& operator=(const AssetScheme&) = delete;

  // Registers the scheme on `context`, as secure; its requests come here from then on.
  void serve_in(WebKitWebContext* context);

  // A window's first URL: a path ("/index.html") is on the asset origin; anything else is
  // parsed as it is.
  std::optional<url::Url> resolve(const std::string& text) const;

private:
  AssetScheme(BackendHost& host, std::string scheme, std::string origin_text)
      : host_(host), scheme_(std::move(scheme)), origin_text_(std::move(origin_text)) {}
  static void on_request(WebKitURISchemeRequest* request, gpointer data);
  static void not_served(WebKitURISchemeRequest* request, gpointer data);
  void serve(WebKitURISchemeRequest* request) const;

  BackendHost& host_;
  std::string scheme_;
  std::string origin_text_;
};

}  // namespace shell::gtk
