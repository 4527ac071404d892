#include "desktop/connection.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <url/url.hpp>
#include <vornix/build_settings.hpp>

#include "desktop/log.hpp"

namespace desktop {
namespace {

// Watchdog threads are detached and may still be starting or sleeping while the process's exit
// handlers run, so the hook and its lock are never destroyed: a static object would be.
std::mutex& sleep_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
WatchdogSleep& sleep_hook() {
  static auto* hook = new WatchdogSleep;
  return *hook;
}

void sleep_delay(std::uint64_t generation) {
  WatchdogSleep hook;
  {
    const std::lock_guard lock(sleep_mutex());
    hook = sleep_hook();
  }
  if (hook) {
    hook(generation, connection_timeout());
  } else {
    std::this_thread::sleep_for(connection_timeout());
  }
}

bool superseded(const ConnectionState& state, std::uint64_t generation) {
  // generation before ready: an arm writes ready before it bumps generation.
  return state.generation.load() != generation || state.ready.load();
}

}  // namespace

std::chrono::seconds connection_timeout() noexcept {
  if constexpr (build::test_hooks) {
    return std::chrono::seconds(build::connection_timeout_seconds);
  } else {
    return release_connection_timeout;
  }
}

void set_watchdog_sleep(WatchdogSleep sleep) {
  const std::lock_guard lock(sleep_mutex());
  sleep_hook() = std::move(sleep);
}

void arm_connection_timeout(const shell::App& app) {
  ConnectionState& state = app.state<ConnectionState>();
  state.ready.store(false);
  const std::uint64_t generation = state.generation.fetch_add(1) + 1;
  try {
    std::thread(run_watchdog, app.weak(), generation).detach();
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "failed to start the connection watchdog: %s\n", error.what());
    std::abort();
  }
}

void mark_ready(const shell::App& app) {
  app.state<ConnectionState>().ready.store(true);
}

void run_watchdog(const std::weak_ptr<shell::detail::AppState>& weak, std::uint64_t generation) {
  sleep_delay(generation);
  const shell::App app(weak.lock());
  if (!app) return;
  if (superseded(app.state<ConnectionState>(), generation)) return;
  // Window requests belong to the main thread; the check is repeated there so that a ready
  // report or a new arm that lands while the request is queued still wins.
  (void)app.run_on_main_thread([weak, generation] {
    const shell::App running(weak.lock());
    if (!running || superseded(running.state<ConnectionState>(), generation)) return;
    const auto window = running.get_window("main");
    if (!window) return;
    const auto current = window->webview().url();
    if (!current) return;
    if (current->origin() != build::hub_origin) return;
    const auto offline = url::Url::parse(build::offline_page_url);
    if (!offline) return;
    (void)window->webview().navigate(*offline);
  });
}

bool retry(const shell::App& app, const shell::WebView& webview) {
  // Armed before the navigation and kept when the navigation fails.
  arm_connection_timeout(app);
  const auto entry = url::Url::parse(build::desktop_entry_url);
  return entry && webview.navigate(*entry);
}

void on_reload_request(const shell::WebView& webview) {
  const auto current = webview.url();
  const shell::App app = webview.app();
  if (current && current->href() == build::offline_page_url && app &&
      app.try_state<ConnectionState>() != nullptr) {
    (void)retry(app, webview);
    return;
  }
  (void)webview.reload();
}

void on_page_load(const shell::WebView&, shell::PageLoadPhase phase) {
  desktop::log_info(std::string("event=page_load phase=") + shell::to_string(phase));
}

void on_load_failed(const shell::WebView& webview, const url::Url& target, shell::LoadFailure) {
  if (webview.label() != "main" || target.origin() != build::hub_origin) return;
  const auto offline = url::Url::parse(build::offline_page_url);
  if (!offline) return;
  (void)webview.navigate(*offline);
}

void on_web_process_ended(const shell::WebView& webview, shell::WebProcessEnd reason,
                          bool reloaded) {
  desktop::log_warn(std::string("event=web_process_ended reason=") + shell::to_string(reason));
  if (reloaded || webview.label() != "main") return;
  const auto offline = url::Url::parse(build::offline_page_url);
  if (!offline) return;
  if (const auto current = webview.url(); current && current->href() == offline->href()) return;
  (void)webview.navigate(*offline);
}

}  // namespace desktop
