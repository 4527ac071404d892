// Handles of the running application: App, Window, WebView, TrayIcon. The services that are
// not windows have their own handles (Opener, Notifications, DeepLinks).
//
// Threads and ownership:
// - Handles are cheap to copy (a shared pointer and a label) and may be copied into tasks and
//   threads on any thread. A handle never keeps a window alive: windows, web views, trays and
//   menus belong to the shell; a request through a handle whose object is gone answers
//   ErrorCode::not_found.
// - An App copy keeps the application's state (managed state, runtime, context) alive, not the
//   event loop: after run() has returned, requests answer ErrorCode::loop_gone.
// - "Main thread" requests (marked below) must be made on the event-loop thread; elsewhere they
//   answer ErrorCode::not_main_thread without doing anything. Reach the main thread with
//   App::run_on_main_thread.
// - "Any thread" requests are safe everywhere.
// - A default-constructed App is empty (operator bool is false) and must not be used; handles
//   that the shell hands out (to handlers, plug-ins, the setup step) are never empty.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <url/url.hpp>

#include <shell/context.hpp>
#include <shell/error.hpp>
#include <shell/events.hpp>

namespace shell {

class Runtime;
class App;
class Window;
class WebView;

namespace detail {
struct AppState;
}

using Result = std::expected<void, Error>;

using WindowEventHandler = std::function<void(Window, const WindowEvent&)>;
using MenuEventHandler = std::function<void(App, const MenuEvent&)>;

class WebView {
public:
  WebView() = default;
  WebView(std::weak_ptr<detail::AppState> app, std::string label)
      : app_(std::move(app)), label_(std::move(label)) {}

  const std::string& label() const noexcept { return label_; }
  Window window() const;  // the window holding this web view (same label)
  App app() const;        // an empty App when the application is gone

  // Main thread. The URL of the document committed in the top frame (not a provisional one).
  std::expected<url::Url, Error> url() const;
  // Main thread. Starts a navigation of the top frame; does not wait for the load.
  Result navigate(const url::Url& target) const;
  // Main thread. Runs the script in the page's main world; the result is not awaited.
  Result eval(std::string_view script) const;
  // Main thread. Reloads the current page.
  Result reload() const;
  // Main thread. Sends `payload` to the listeners of `channel` (the bridge's listen(channel,
  // callback)) in the document `document` (Invoke::document of a call it made); a document
  // that has replaced it in this view receives nothing. Nothing is awaited.
  Result emit(std::string_view document, std::string_view channel,
              const nlohmann::json& payload) const;

  // Any thread: posts `fn` to the main thread (runs it at once when already there).
  Result run_on_main_thread(std::function<void()> fn) const;

private:
  std::weak_ptr<detail::AppState> app_;
  std::string label_;
};

class Window {
public:
  Window() = default;
  Window(std::weak_ptr<detail::AppState> app, std::string label)
      : app_(std::move(app)), label_(std::move(label)) {}

  const std::string& label() const noexcept { return label_; }
  WebView webview() const { return WebView(app_, label_); }
  App app() const;

  // Main thread.
  Result show() const;
  Result hide() const;
  Result unminimize() const;
  Result set_focus() const;
  Result close() const;  // as if the user closed it: close_requested, then destroyed
  std::expected<bool, Error> is_visible() const;
  std::expected<bool, Error> is_minimized() const;
  // Main thread. The dock/launcher badge of the application, set through this window.
  // None (or 0) removes the badge.
  Result set_badge_count(std::optional<std::int64_t> count) const;
  // Main thread. Adds a handler for this window's events; it lives as long as the window.
  Result on_window_event(WindowEventHandler handler) const;

  Result run_on_main_thread(std::function<void()> fn) const;

private:
  std::weak_ptr<detail::AppState> app_;
  std::string label_;
};

class TrayIcon {
public:
  TrayIcon() = default;
  TrayIcon(std::weak_ptr<detail::AppState> app, std::string id)
      : app_(std::move(app)), id_(std::move(id)) {}

  const std::string& id() const noexcept { return id_; }

  // Main thread. None clears the text.
  Result set_tooltip(std::optional<std::string> text) const;
  Result set_title(std::optional<std::string> text) const;

private:
  std::weak_ptr<detail::AppState> app_;
  std::string id_;
};

struct TrayIconSpec {
  std::string id;
  std::optional<Image> icon;  // none: no image is set
  // The same image in larger sizes, for displays at higher scales; the backend shows the one
  // that fits.
  std::vector<Image> larger_icons;
  bool icon_as_template = false;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  Menu menu;
  bool menu_on_left_click = true;
  MenuEventHandler on_menu_event;  // main thread
};

class App {
public:
  App() = default;
  explicit App(std::shared_ptr<detail::AppState> state) : state_(std::move(state)) {}

  explicit operator bool() const noexcept { return state_ != nullptr; }

  // Any thread. The configuration record; valid while any App copy lives.
  const Context& context() const;

  // ---- managed state, by type (any thread; the references stay valid while the App lives)
  // Constructs a T in place unless one is already managed; false when one was.
  template <class T, class... Args>
  bool manage(Args&&... args) const {
    auto value = std::make_shared<T>(std::forward<Args>(args)...);
    return manage_erased(typeid(T), std::shared_ptr<void>(value, value.get()));
  }
  // Null when no T is managed.
  template <class T>
  T* try_state() const {
    return static_cast<T*>(find_erased(typeid(T)));
  }
  // Ends the process with a message when no T is managed (a start-up defect, not a run-time case).
  template <class T>
  T& state() const {
    if (T* p = try_state<T>()) return *p;
    missing_state(typeid(T).name());
  }

  // ---- windows (lookups: any thread; the handles' requests: main thread)
  std::optional<Window> get_window(std::string_view label) const;
  std::optional<WebView> get_webview(std::string_view label) const;
  std::vector<std::string> window_labels() const;

  // ---- main thread
  // Any thread. Runs `fn` at once when called on the main thread; posts it otherwise.
  // ErrorCode::loop_gone when the event loop has ended or not yet started.
  Result run_on_main_thread(std::function<void()> fn) const;
  bool on_main_thread() const;

  // ---- async runtime (any thread)
  Runtime& runtime() const;

  // ---- tray, badge, menus (main thread)
  std::expected<TrayIcon, Error> create_tray(TrayIconSpec spec) const;
  // Any thread. The tray icon with that identifier, if one has been created.
  std::optional<TrayIcon> tray_by_id(std::string_view id) const;
  Result set_badge_count(std::optional<std::int64_t> count) const;

  // ---- exit (any thread): ends the event loop; Builder::run then returns `status`.
  void exit(int status) const;
  // Any thread: ends the loop and starts the program again after a clean shutdown.
  void restart() const;
  // Any thread: whether web content runs in the platform's sandbox (on Linux, bubblewrap can be
  // missing or unable to run, and then it does not).
  bool web_content_sandboxed() const;
  // Any thread: whether tray icons, the launcher badge and notifications can be reached at all
  // (on Linux, not without a session bus).
  bool desktop_services_available() const;
  // Any thread: the kinds of website data ("cookies", "local_storage", "indexeddb") found
  // damaged at start and set aside, kept under a dated name, so that fresh stores started.
  std::vector<std::string> website_data_set_aside() const;
  // Any thread: whether the kept window settings were found damaged at start (then ignored and
  // written afresh).
  bool window_settings_damaged() const;

  const std::shared_ptr<detail::AppState>& internal_state() const noexcept { return state_; }
  std::weak_ptr<detail::AppState> weak() const noexcept { return state_; }

private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  void* find_erased(std::type_index type) const;
  [[noreturn]] static void missing_state(const char* type_name);

  std::shared_ptr<detail::AppState> state_;
};

}  // namespace shell
