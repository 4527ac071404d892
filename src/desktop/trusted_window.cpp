/*
 * Decides which pages may use desktop commands, downloads and media by comparing the webview label
 * and page address with fixed values.
 */
#include "desktop/trusted_window.hpp"

#include <vornix/build_settings.hpp>

namespace desktop {
namespace {

constexpr std::string_view main_label = "main";

}  // namespace

std::expected<void, std::string> trusted_window(const shell::Invoke& call) {
  // A call without a URL gets its own message, before label and origin are compared.
  if (!call.url) return std::unexpected("unavailable");
  if (call.webview.label() == main_label && call.origin == build::hub_origin) return {};
  return std::unexpected("untrusted origin");
}

std::expected<void, std::string> offline_page_caller(const shell::Invoke& call) {
  if (call.webview.label() != main_label) return std::unexpected("untrusted origin");
  // The whole address must match, not just the origin, so another page of the same origin is
  // refused.
  if (!call.url || call.url->href() != build::offline_page_url) {
    return std::unexpected("untrusted origin");
  }
  return {};
}

bool download_allowed(const shell::WebView& webview, const url::Url& page) {
  return webview.label() == main_label && page.origin() == build::hub_origin;
}

bool media_allowed(const shell::WebView& webview, const url::Url& page) {
  return webview.label() == main_label && page.origin() == build::hub_origin;
}

}  // namespace desktop
