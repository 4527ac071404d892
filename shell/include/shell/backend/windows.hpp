// The windows-and-web-views service, owned by shell core's window module (shell/core/windows.cpp:
// the Window and WebView handles, the window registry, what follows a web process's end). Main
// thread, except where marked "any thread".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <url/url.hpp>

#include <shell/context.hpp>
#include <shell/handles.hpp>

namespace shell {

enum class WindowOp : std::uint8_t { show, hide, unminimize, focus, close };
enum class WindowQuery : std::uint8_t { visible, minimized };

class WindowService {
public:
  virtual ~WindowService() = default;

  virtual Result create_window(const WindowConfig& config) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual Result window_op(std::string_view label, WindowOp op) = 0;
  virtual std::expected<bool, Error> window_query(std::string_view label, WindowQuery query) = 0;

  virtual std::expected<url::Url, Error> webview_url(std::string_view label) = 0;
  virtual Result webview_navigate(std::string_view label, const url::Url& target) = 0;
  virtual Result webview_eval(std::string_view label, std::string_view script) = 0;
  virtual Result webview_reload(std::string_view label) = 0;
  // Ends the web content process of `label` (one that hangs); the page stays blank until it is
  // reloaded, and the end is not reported back through BackendHost::on_web_process_ended.
  virtual Result webview_end_web_process(std::string_view label) = 0;
  // Asks the web content of `label` for a sign of life: `answered` runs on the main thread once
  // its web process has run a trivial script, or at once while the page waits on a person (a
  // script dialog, the print dialog), since such a page is not hung. It does not run while the
  // process hangs. An error where the platform cannot ask: shell core then has only the engine's
  // own reports (BackendHost::on_web_process_responsive).
  virtual Result webview_probe(std::string_view label, std::function<void()> answered) {
    (void)label;
    (void)answered;
    return std::unexpected(Error::make(ErrorCode::unsupported, "this platform does not offer it"));
  }
  // Delivers `payload` to the page's listeners of `channel` in the top frame of `label`, if the
  // document there is still `document` (the token its bridge reported with its calls).
  virtual Result webview_emit(std::string_view label, std::string_view document,
                              std::string_view channel, const nlohmann::json& payload) = 0;

  // Any thread, after init: whether web content runs in the platform's sandbox.
  virtual bool web_content_sandboxed() const noexcept { return true; }
  // Any thread, after init: the kinds of website data ("cookies", "local_storage",
  // "indexeddb") found damaged at start and set aside under a dated name so that fresh stores
  // could start, one entry per store.
  virtual std::vector<std::string> website_data_set_aside() const { return {}; }
  // Any thread, after init: the activation token the launcher gave this process (a desktop's
  // permission to bring a window to the front), empty when it gave none.
  virtual std::string launch_activation_token() const { return {}; }
  // The activation token of a launch that was forwarded to this process, empty for none: the
  // next focus request presents its window with it, or, without one, asks for attention.
  virtual void set_activation_token(std::string token) { (void)token; }
};

}  // namespace shell
