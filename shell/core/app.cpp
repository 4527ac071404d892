#include <cstdio>
#include <cstdlib>
#include "text.hpp"

#include <nlohmann/json.hpp>

#include "app_state.hpp"

namespace shell {
namespace {

using detail::AppState;

using detail::application_ended_error;

std::shared_ptr<AppState> lock(const std::weak_ptr<AppState>& weak) { return weak.lock(); }

// Runs a main-thread request against the backend for a live application.
template <class F>
auto with_backend(const std::weak_ptr<AppState>& weak, F&& f)
    -> decltype(f(std::declval<Backend&>())) {
  auto state = lock(weak);
  if (!state) return std::unexpected(application_ended_error());
  auto backend = state->main_backend();
  if (!backend) return std::unexpected(backend.error());
  return f(**backend);
}

}  // namespace

// ---------------------------------------------------------------- WebView

Window WebView::window() const { return Window(app_, label_); }
App WebView::app() const { return App(app_.lock()); }

std::expected<url::Url, Error> WebView::url() const {
  return with_backend(app_, [&](Backend& b) { return b.webview_url(label_); });
}

Result WebView::navigate(const url::Url& target) const {
  return with_backend(app_, [&](Backend& b) { return b.webview_navigate(label_, target); });
}

Result WebView::eval(std::string_view script) const {
  return with_backend(app_, [&](Backend& b) { return b.webview_eval(label_, script); });
}

Result WebView::reload() const {
  return with_backend(app_, [&](Backend& b) { return b.webview_reload(label_); });
}

Result WebView::emit(std::string_view document, std::string_view channel,
                     const nlohmann::json& payload) const {
  return with_backend(
      app_, [&](Backend& b) { return b.webview_emit(label_, document, channel, payload); });
}

Result WebView::run_on_main_thread(std::function<void()> fn) const {
  auto state = lock(app_);
  if (!state) return std::unexpected(application_ended_error());
  return state->run_on_main_thread(std::move(fn));
}

// ---------------------------------------------------------------- Window

App Window::app() const { return App(app_.lock()); }

Result Window::show() const {
  return with_backend(app_, [&](Backend& b) { return b.window_op(label_, WindowOp::show); });
}
Result Window::hide() const {
  return with_backend(app_, [&](Backend& b) { return b.window_op(label_, WindowOp::hide); });
}
Result Window::unminimize() const {
  return with_backend(app_, [&](Backend& b) { return b.window_op(label_, WindowOp::unminimize); });
}
Result Window::set_focus() const {
  return with_backend(app_, [&](Backend& b) { return b.window_op(label_, WindowOp::focus); });
}
Result Window::close() const {
  return with_backend(app_, [&](Backend& b) { return b.window_op(label_, WindowOp::close); });
}
std::expected<bool, Error> Window::is_visible() const {
  return with_backend(app_,
                      [&](Backend& b) { return b.window_query(label_, WindowQuery::visible); });
}
std::expected<bool, Error> Window::is_minimized() const {
  return with_backend(app_,
                      [&](Backend& b) { return b.window_query(label_, WindowQuery::minimized); });
}

Result Window::set_badge_count(std::optional<std::int64_t> count) const {
  return with_backend(app_, [&](Backend& b) -> Result {
    if (!b.has_window(label_)) {
      return std::unexpected(Error::make(ErrorCode::not_found, "no such window"));
    }
    return b.set_badge_count(count);
  });
}

Result Window::on_window_event(WindowEventHandler handler) const {
  auto state = lock(app_);
  if (!state) return std::unexpected(application_ended_error());
  auto backend = state->main_backend();
  if (!backend) return std::unexpected(backend.error());
  if (!(*backend)->has_window(label_)) {
    return std::unexpected(Error::make(ErrorCode::not_found, "no such window"));
  }
  if (!handler) return std::unexpected(Error::make(ErrorCode::invalid_argument, "no handler"));
  std::lock_guard guard(state->mutex);
  state->window_handlers[label_].push_back(std::move(handler));
  return {};
}

Result Window::run_on_main_thread(std::function<void()> fn) const {
  auto state = lock(app_);
  if (!state) return std::unexpected(application_ended_error());
  return state->run_on_main_thread(std::move(fn));
}

// ---------------------------------------------------------------- TrayIcon

Result TrayIcon::set_tooltip(std::optional<std::string> text) const {
  return with_backend(app_, [&](Backend& b) { return b.tray_set_tooltip(id_, text); });
}

Result TrayIcon::set_title(std::optional<std::string> text) const {
  return with_backend(app_, [&](Backend& b) { return b.tray_set_title(id_, text); });
}

// ---------------------------------------------------------------- App

const Context& App::context() const { return state_->ctx; }

bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard guard(state_->mutex);
  return state_->managed.emplace(type, std::move(value)).second;
}

void* App::find_erased(std::type_index type) const {
  std::lock_guard guard(state_->mutex);
  auto it = state_->managed.find(type);
  return it == state_->managed.end() ? nullptr : it->second.get();
}

void App::missing_state(const char* type_name) {
  std::fprintf(stderr, "state() called before manage() for %s\n", type_name);
  std::abort();
}

std::optional<Window> App::get_window(std::string_view label) const {
  std::lock_guard guard(state_->mutex);
  for (const auto& l : state_->window_labels) {
    if (l == label) return Window(state_, l);
  }
  return std::nullopt;
}

std::optional<WebView> App::get_webview(std::string_view label) const {
  auto window = get_window(label);
  if (!window) return std::nullopt;
  return window->webview();
}

std::vector<std::string> App::window_labels() const {
  std::lock_guard guard(state_->mutex);
  return state_->window_labels;
}

Result App::run_on_main_thread(std::function<void()> fn) const {
  return state_->run_on_main_thread(std::move(fn));
}

bool App::on_main_thread() const {
  return !state_->loop_gone.load() && state_->backend->is_main_thread();
}

Runtime& App::runtime() const { return state_->runtime; }

std::expected<TrayIcon, Error> App::create_tray(TrayIconSpec spec) const {
  auto backend = state_->main_backend();
  if (!backend) return std::unexpected(backend.error());
  {
    std::lock_guard guard(state_->mutex);
    if (state_->trays.contains(spec.id)) {
      return std::unexpected(Error::make(ErrorCode::invalid_argument,
                                         text::cat("a tray icon `", spec.id, "` exists")));
    }
  }
  if (spec.icon && !spec.icon->valid()) {
    return std::unexpected(Error::make(ErrorCode::invalid_argument, "the tray image is malformed"));
  }
  if (auto r = (*backend)->create_tray(spec); !r) return std::unexpected(r.error());
  std::lock_guard guard(state_->mutex);
  state_->trays.emplace(spec.id, std::move(spec.on_menu_event));
  return TrayIcon(state_, spec.id);
}

std::optional<TrayIcon> App::tray_by_id(std::string_view id) const {
  std::lock_guard guard(state_->mutex);
  auto it = state_->trays.find(id);
  if (it == state_->trays.end()) return std::nullopt;
  return TrayIcon(state_, it->first);
}

Result App::set_badge_count(std::optional<std::int64_t> count) const {
  auto backend = state_->main_backend();
  if (!backend) return std::unexpected(backend.error());
  return (*backend)->set_badge_count(count);
}

void App::exit(int status) const { state_->request_exit(status); }

void App::restart() const {
  state_->restart_requested = true;
  state_->request_exit(0);
}

bool App::web_content_sandboxed() const {
  return state_->backend->web_content_sandboxed();
}

bool App::desktop_services_available() const {
  return state_->backend->desktop_services_available();
}

std::vector<std::string> App::website_data_set_aside() const {
  return state_->backend->website_data_set_aside();
}

// ---------------------------------------------------------------- AppState

namespace detail {

namespace {

std::uint32_t page_script_bit(PageScript script) {
  return std::uint32_t{1} << static_cast<unsigned>(script);
}

std::uint32_t page_scripts_of(const std::vector<Plugin>& plugins) {
  std::uint32_t bits = 0;
  for (const auto& plugin : plugins) {
    for (PageScript script : plugin.page_scripts) bits |= page_script_bit(script);
  }
  return bits;
}

}  // namespace

AppState::AppState(Context c, std::shared_ptr<Backend> b, Builder::Parts p)
    : ctx(std::move(c)),
      backend(std::move(b)),
      parts(std::move(p)),
      page_scripts(page_scripts_of(parts.plugins)),
      runtime(2) {}

AppState::~AppState() { runtime.stop(); }

App AppState::app() const {
  return App(std::const_pointer_cast<AppState>(shared_from_this()));
}

std::expected<Backend*, Error> AppState::main_backend() const {
  if (loop_gone) return std::unexpected(application_ended_error());
  if (!backend->is_main_thread()) {
    return std::unexpected(Error::make(ErrorCode::not_main_thread,
                                       "this request must be made on the main thread"));
  }
  return backend.get();
}

Result AppState::run_on_main_thread(std::function<void()> fn) {
  if (!fn) return std::unexpected(Error::make(ErrorCode::invalid_argument, "no function"));
  if (loop_gone) return std::unexpected(application_ended_error());
  if (backend->is_main_thread()) {
    fn();
    return {};
  }
  if (!backend->post(std::move(fn))) return std::unexpected(application_ended_error());
  return {};
}

void AppState::request_exit(int status) {
  // The first request decides the status.
  if (exit_requested.exchange(true)) return;
  exit_status = status;
  std::weak_ptr<AppState> weak = weak_from_this();
  (void)run_on_main_thread([weak] {
    if (auto self = weak.lock()) self->backend->quit();
  });
}

void AppState::on_quit_signal(std::string_view signal) {
  // A second signal while the application ends changes nothing.
  if (exit_requested.load()) return;
  if (parts.quit_signal) {
    App self = app();
    parts.quit_signal(self, signal);
  }
  request_exit(0);
}

bool AppState::on_navigation(std::string_view label, const url::Url& target,
                             const NavigationInfo& info) {
  WebView view(weak_from_this(), std::string(label));
  for (const auto& plugin : parts.plugins) {
    if (plugin.on_navigation && !plugin.on_navigation(view, target, info)) return false;
  }
  return true;
}

void AppState::on_page_load(std::string_view label, PageLoadPhase phase) {
  if (parts.page_load) parts.page_load(WebView(weak_from_this(), std::string(label)), phase);
}

void AppState::on_load_failed(std::string_view label, const url::Url& target, LoadFailure failure) {
  if (parts.load_failed) {
    parts.load_failed(WebView(weak_from_this(), std::string(label)), target, failure);
  }
}

bool AppState::allows_download(std::string_view label, const url::Url& page) {
  return parts.download_policy &&
         parts.download_policy(WebView(weak_from_this(), std::string(label)), page);
}

void AppState::on_window_event(std::string_view label, const WindowEvent& event) {
  Window window(weak_from_this(), std::string(label));
  std::vector<WindowEventHandler> handlers;
  {
    std::lock_guard guard(mutex);
    if (auto it = window_handlers.find(label); it != window_handlers.end()) {
      handlers = it->second;
    }
    if (event.kind == WindowEventKind::destroyed) {
      std::erase(window_labels, std::string(label));
      if (auto it = window_handlers.find(label); it != window_handlers.end()) {
        window_handlers.erase(it);
      }
    }
  }
  for (const auto& handler : parts.window_event_handlers) handler(window, event);
  for (const auto& handler : handlers) handler(window, event);
}

void AppState::on_menu_event(std::string_view tray_id, const MenuEvent& event) {
  MenuEventHandler handler;
  {
    std::lock_guard guard(mutex);
    auto it = trays.find(tray_id);
    if (it == trays.end()) return;
    handler = it->second;
  }
  if (handler) handler(app(), event);
}

void AppState::on_notification_activated(const std::string& tag) {
  if (auto* clicks = app().try_state<NotificationClicks>()) clicks->call(tag);
}

bool AppState::has_page_script(PageScript script) const {
  return (page_scripts & page_script_bit(script)) != 0;
}

std::expected<AssetResponse, std::string> AppState::serve_asset(std::string_view path) const {
  return shell::serve_asset(ctx.assets, path);
}

void AppState::clear_handlers() {
  Builder::Parts old = std::move(parts);
  parts = Builder::Parts{};
  decltype(window_handlers) old_window_handlers;
  decltype(trays) old_trays;
  {
    std::lock_guard guard(mutex);
    old_window_handlers.swap(window_handlers);
    old_trays.swap(trays);
  }
  // Destroyed here, outside the lock: handlers may hold App copies.
  if (auto* clicks = app().try_state<NotificationClicks>()) clicks->clear();
}

}  // namespace detail
}  // namespace shell
