#include "desktop/trusted_window.hpp"

#include <vornix/build_settings.hpp>

namespace desktop {
namespace {

constexpr std::string_view main_label = "main";

}  // namespace

std::expected<void, std::string> trusted_window(const shell::WebView& webview) {
  const auto url = webview.url();
  if (!url) return std::unexpected("unavailable");
  if (webview.label() == main_label && url->origin() == build::hub_origin) return {};
  return std::unexpected("untrusted origin");
}

std::expected<void, std::string> offline_page_caller(const shell::WebView& webview) {
  if (webview.label() != main_label) return std::unexpected("untrusted origin");
  const auto url = webview.url();
  if (!url || url->href() != build::offline_page_url) return std::unexpected("untrusted origin");
  return {};
}

bool download_allowed(const shell::WebView& webview, const url::Url& page) {
  return webview.label() == main_label && page.origin() == build::hub_origin;
}

}  // namespace desktop
