// The backend's windows: each a GtkWindow with the standard menu bar over a WebKitWebView, its
// IPC bridge and its navigation policy (shell::gtk only).
//
// Threads: main thread only. Ownership: Windows owns one record per label; GTK owns the
// toplevel, the record keeps a reference. A window the user closes reports `destroyed` and its
// record goes on the next turn of the loop; destroying Windows destroys the windows still open.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <url/url.hpp>

#include <shell/backend.hpp>

namespace shell::gtk {

class AssetScheme;
class Downloads;
class Media;

class Windows {
public:
  // Queues work for the main thread (Backend::post).
  using Post = std::function<bool(std::function<void()>)>;

  // The web views are made in `context`; first URLs are resolved by `assets`; downloads a
  // response decides to save are approved to `downloads`. All three outlive this object.
  Windows(BackendHost& host, WebKitWebContext* context, const AssetScheme& assets,
          Downloads& downloads, Post post);
  ~Windows();
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  Result create(const WindowConfig& config);
  // Destroys every window without reporting it (the backend is shutting down).
  void close_all();
  bool has(std::string_view label) const { return live(label) != nullptr; }
  Result op(std::string_view label, WindowOp op);
  // Windows made from now on get `media`'s settings, prompt bar and capture note. Outlives this.
  void use_media(Media& media) { media_ = &media; }
  // The token the next focus request presents its window with (empty: none, and that request
  // asks for attention instead when the desktop does not bring the window forward).
  void set_activation_token(std::string token) { activation_token_ = std::move(token); }
  std::expected<bool, Error> query(std::string_view label, WindowQuery query) const;

  // The committed top-level document's URL (never a provisional one).
  std::expected<url::Url, Error> committed_url(std::string_view label) const;
  Result navigate(std::string_view label, const url::Url& target);
  Result eval(std::string_view label, std::string_view script);
  Result reload(std::string_view label);
  Result end_web_process(std::string_view label);
  Result probe(std::string_view label, std::function<void()> answered);
  Result emit(std::string_view label, std::string_view document, std::string_view channel,
              const nlohmann::json& payload);

  struct Record;
  struct Handlers;

private:
  Record* live(std::string_view label) const;

  BackendHost& host_;
  WebKitWebContext* context_;
  const AssetScheme& assets_;
  Downloads& downloads_;
  Media* media_ = nullptr;
  Post post_;
  std::map<std::string, std::unique_ptr<Record>, std::less<>> records_;
  std::string activation_token_;
};

}  // namespace shell::gtk
