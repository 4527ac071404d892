// The state behind every App handle (shell core only).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <shell/backend.hpp>
#include <shell/builder.hpp>
#include <shell/detail/handler_list.hpp>
#include <shell/runtime.hpp>

#include "media.hpp"
#include "trays.hpp"
#include "window_settings.hpp"
#include "windows.hpp"

namespace shell {

struct Builder::Parts {
  InvokeHandler invoke_handler;
  PageLoadHandler page_load;
  LoadFailedHandler load_failed;
  WebProcessEndedHandler web_process_ended;
  std::chrono::milliseconds hang_limit = default_web_process_hang_limit;
  std::chrono::milliseconds probe_interval = default_web_process_probe_interval;
  DownloadPolicy download_policy;
  MediaPolicy media_policy;
  SetupStep setup;
  QuitSignalHandler quit_signal;
  ReloadHandler reload;
  bool keep_window_settings = false;
  std::vector<Plugin> plugins;
  PermissionCheck permission_check;
  std::vector<WindowEventHandler> window_event_handlers;
  std::vector<std::string> args;
};

namespace detail {

struct AppState final : BackendHost, std::enable_shared_from_this<AppState> {
  AppState(Context ctx, std::shared_ptr<Backend> b, Builder::Parts p);
  ~AppState() override;

  // BackendHost
  const Context& context() const override { return ctx; }
  App app() const override;
  bool on_navigation(std::string_view label, const url::Url& target,
                     const NavigationInfo& info) override;
  void on_page_load(std::string_view label, PageLoadPhase phase) override;
  void on_load_failed(std::string_view label, const url::Url& target, LoadFailure failure) override;
  bool allows_download(std::string_view label, const url::Url& page) override;
  void on_window_event(std::string_view label, const WindowEvent& event) override;
  void on_menu_event(std::string_view tray_id, const MenuEvent& event) override;
  void on_ipc_message(std::string_view label, std::optional<std::string_view> frame_origin,
                      std::string_view text, IpcReply reply) override;
  void on_notification_activated(const std::string& tag) override;
  void on_url_event(std::string_view url) override;
  void on_media_request(std::string_view label, MediaKinds kinds,
                        std::function<void(bool allowed)> respond) override;
  void on_media_prompt_answer(std::string_view label, MediaPromptAnswer answer) override;
  void on_media_requests_withdrawn(std::string_view label) override;
  void forget_media_choices() override;
  void on_web_process_ended(std::string_view label, WebProcessEnd reason) override;
  void on_web_process_responsive(std::string_view label, bool responsive) override;
  const std::vector<PageScript>& page_scripts() const override { return scripts; }
  std::expected<AssetResponse, std::string> serve_asset(const url::Url& target) const override;
  void request_exit(int status) override;
  void on_quit_signal(std::string_view signal) override;
  void on_window_kept(std::string_view label, const KeptWindow& state) override;
  void on_reload_requested(std::string_view label) override;

  // Main-thread gate of handle requests: the service, when the backend offers it.
  template <class Service>
  std::expected<Service*, Error> main_service() const {
    if (auto gate = main_thread(); !gate) return std::unexpected(gate.error());
    return offered<Service>();
  }
  // Any thread: the service, when the backend offers it.
  template <class Service>
  std::expected<Service*, Error> offered() const {
    if (auto* service = services.find<Service>()) return service;
    return std::unexpected(missing_service());
  }
  Result main_thread() const;
  static Error missing_service();
  Result run_on_main_thread(std::function<void()> fn);
  void dispatch_invoke(Invoke invoke);
  // Decides the waiting media requests of `label` in order until one needs the prompt (media.cpp).
  void advance_media_requests(std::string_view label);
  // Asks every window's web content for a sign of life and judges the probes left unanswered
  // since the last round (windows.cpp). Main thread; each round arms the next.
  void probe_web_content();
  // Any thread: arms the next round after the probe interval (none when it is zero).
  void probe_web_content_later();
  // Clears every handler (breaks the cycles through captured App copies).
  void clear_handlers();

  const Context ctx;
  // The event loop, and the registry of the services the backend offers.
  std::shared_ptr<Backend> backend;
  const ServiceRegistry services;
  Builder::Parts parts;
  // The page scripts the plug-ins hand the backend; fixed at construction.
  const std::vector<PageScript> scripts;
  Runtime runtime;

  std::atomic<bool> loop_running{false};
  std::atomic<bool> loop_gone{false};
  std::atomic<bool> exit_requested{false};
  std::atomic<bool> restart_requested{false};
  // The program's path when the application started. A restart starts this path again: after
  // an update has replaced the installation, the running image (platform::running_image_path)
  // still names the old, removed file.
  std::string executable;
  std::atomic<int> exit_status{0};

  mutable std::mutex mutex;  // guards `managed`
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed;

  // The state of the modules of the window and tray services (windows.cpp, trays.cpp).
  WindowRegistry windows;
  TrayRegistry trays;
  // The media module's state (media.cpp); main thread.
  MediaRequests media;
  // What is kept of the windows between runs; null unless the program asked for it.
  std::shared_ptr<WindowSettings> window_settings;
};

// What a handle answers once its application has ended.
inline constexpr const char* application_ended = "the application has ended";
inline Error application_ended_error() {
  return Error::make(ErrorCode::loop_gone, application_ended);
}

// The state of an application that is still running, or null once it has ended (or its loop has).
inline std::shared_ptr<AppState> live(const std::weak_ptr<AppState>& weak) {
  auto state = weak.lock();
  if (!state || state->loop_gone) return nullptr;
  return state;
}

// Runs a main-thread request against one of the backend's services for a live application.
template <class Service, class F>
auto with_service(const std::weak_ptr<AppState>& weak, F&& f)
    -> decltype(f(std::declval<Service&>())) {
  auto state = weak.lock();
  if (!state) return std::unexpected(application_ended_error());
  auto service = state->main_service<Service>();
  if (!service) return std::unexpected(service.error());
  return f(**service);
}

// The notification module's click handlers, in the application's managed state. Cleared when the
// application ends: they may hold App copies, which must not outlive it.
struct NotificationClicks : HandlerList<std::string> {};

}  // namespace detail
}  // namespace shell
