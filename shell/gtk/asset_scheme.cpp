/*
 * Serves the application's own pages to WebKit under a custom URI scheme. An instance exists only
 * if its origin passes the checks in make; serve_in then hands WebKit a static callback with the
 * instance as its data. For each request the callback parses the URI, asks the host for the asset
 * and finishes the request with a 200 response or an error. The instance's strings are not changed
 * after construction, so requests share no mutable state here.
 */
#include "asset_scheme.hpp"

#include "environment.hpp"
#include "gobject.hpp"

namespace shell::gtk {
namespace {

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* message) {
  webkit_uri_scheme_request_finish_error(
      request, ErrorBox::adopt(g_error_new_literal(G_IO_ERROR, code, message)).get());
}

}  // namespace

std::expected<std::unique_ptr<AssetScheme>, std::string> AssetScheme::make(
    BackendHost& host, std::string_view origin) {
  std::string scheme = scheme_of_origin(origin);
  if (scheme.empty() || !url::Url::parse(origin)) {
    return std::unexpected("the asset origin is not a URL with a custom scheme");
  }
  // std::make_unique cannot reach the private constructor.
  return std::unique_ptr<AssetScheme>(
      new AssetScheme(host, std::move(scheme), std::string(origin)));
}

void AssetScheme::serve_in(WebKitWebContext* context) {
  // The context gets a bare pointer and no destroy notify, so it never frees this object.
  webkit_web_context_register_uri_scheme(
      context, scheme_.c_str(), guarded<&AssetScheme::on_request, &AssetScheme::not_served>, this,
      nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), scheme_.c_str());
}

std::optional<url::Url> AssetScheme::resolve(const std::string& text) const {
  if (text.starts_with('/')) return url::Url::parse(origin_text_ + text);
  return url::Url::parse(text);
}

void AssetScheme::on_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<const AssetScheme*>(data)->serve(request);
}

// A request whose answer failed is still finished, or its page would wait for ever.
void AssetScheme::not_served(WebKitURISchemeRequest* request, gpointer) {
  finish_with_error(request, G_IO_ERROR_FAILED, "asset not served");
}

void AssetScheme::serve(WebKitURISchemeRequest* request) const {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // A null URI is parsed as empty text, so the parser never sees a null pointer.
  auto target = url::Url::parse(uri != nullptr ? uri : "");
  if (!target) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, "not an asset");
    return;
  }
  // Shell core serves nothing but the asset origin.
  auto asset = host_.serve_asset(*target);
  if (!asset) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, "asset not found");
    return;
  }
  // g_bytes_new copies the body: WebKit may read the stream after this function has returned and
  // the asset is gone.
  auto bytes = Bytes::adopt(g_bytes_new(asset->body.data(), asset->body.size()));
  auto stream = Ref<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = Ref<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->body.size())));
  webkit_uri_scheme_response_set_content_type(response.get(), asset->mime_type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace shell::gtk
