// The application's own state: managed state, the main thread, exit and restart, and the
// registry of the backend's services. The services' handles live in their modules (windows.cpp,
// trays.cpp, notifications.cpp, opener.cpp, services.cpp).
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "app_state.hpp"

namespace shell {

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

Result App::run_on_main_thread(std::function<void()> fn) const {
  return state_->run_on_main_thread(std::move(fn));
}

bool App::on_main_thread() const {
  return !state_->loop_gone.load() && state_->backend->is_main_thread();
}

Runtime& App::runtime() const { return state_->runtime; }

void App::exit(int status) const { state_->request_exit(status); }

void App::restart() const {
  state_->restart_requested = true;
  state_->request_exit(0);
}

bool App::desktop_services_available() const {
  return state_->backend->desktop_services_available();
}

// ---------------------------------------------------------------- AppState

namespace detail {

namespace {

std::vector<PageScript> page_scripts_of(const std::vector<Plugin>& plugins) {
  std::vector<PageScript> scripts;
  for (const auto& plugin : plugins) {
    scripts.insert(scripts.end(), plugin.page_scripts.begin(), plugin.page_scripts.end());
  }
  return scripts;
}

ServiceRegistry services_of(Backend* backend) {
  return backend != nullptr ? backend->services() : ServiceRegistry{};
}

}  // namespace

AppState::AppState(Context c, std::shared_ptr<Backend> b, Builder::Parts p)
    : ctx(std::move(c)),
      backend(std::move(b)),
      services(services_of(backend.get())),
      parts(std::move(p)),
      scripts(page_scripts_of(parts.plugins)),
      runtime(2) {}

AppState::~AppState() { runtime.stop(); }

App AppState::app() const {
  return App(std::const_pointer_cast<AppState>(shared_from_this()));
}

Result AppState::main_thread() const {
  if (loop_gone) return std::unexpected(application_ended_error());
  if (!backend->is_main_thread()) {
    return std::unexpected(Error::make(ErrorCode::not_main_thread,
                                       "this request must be made on the main thread"));
  }
  return {};
}

Error AppState::missing_service() {
  return Error::make(ErrorCode::unsupported, "this platform does not offer it");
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

void AppState::clear_handlers() {
  Builder::Parts old = std::move(parts);
  parts = Builder::Parts{};
  // Destroyed here, outside the modules' locks: handlers may hold App copies.
  auto old_window_handlers = windows.take_handlers();
  auto old_trays = trays.take_handlers();
  if (auto* clicks = app().try_state<NotificationClicks>()) clicks->clear();
  // Waiting media requests hold the engine's request objects: they go with the handlers.
  auto old_media = std::exchange(media.queues, {});
  media.prompting.clear();
}

}  // namespace detail
}  // namespace shell
