// The readiness record of the hosted page, the connection watchdog and the page-load handler.
//
// Threads: arm_connection_timeout and mark_ready run on the main thread (setup step, command
// handler). Each arm starts one detached watchdog thread, which holds the application weakly,
// sleeps the connection timeout and posts at most one navigation to the main thread. A watchdog
// never keeps the application alive: one that wakes after the application has ended does
// nothing, and one still asleep when the process exits touches nothing its exit destroys. The page-load
// handler runs on the main thread. ConnectionState is shared without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <shell/events.hpp>
#include <shell/handles.hpp>
#include <url/url.hpp>

namespace desktop {

// One per application, managed by the shell and looked up by type.
struct ConnectionState {
  std::atomic<std::uint64_t> generation{0};  // arms so far; the latest arm's watchdog may act
  std::atomic<bool> ready{false};            // the hosted page reported ready since the last arm
};

// The product's delay between an arm and its check.
inline constexpr std::chrono::seconds release_connection_timeout{25};

// The delay this build uses: the product's, unless a build with test hooks shortens it.
std::chrono::seconds connection_timeout() noexcept;

// How the watchdog of `generation` waits `delay`; std::this_thread::sleep_for unless replaced.
// Tests replace it before the first arm so that no test waits the real delay. Called on the
// watchdog's thread.
using WatchdogSleep = std::function<void(std::uint64_t generation, std::chrono::seconds delay)>;
void set_watchdog_sleep(WatchdogSleep sleep);

// Clears `ready`, takes the next generation and starts its watchdog. ConnectionState must be
// managed already (a defect otherwise: the process ends); so must a thread start.
void arm_connection_timeout(const shell::App& app);

// The hosted page reported ready: a sleeping watchdog then does nothing when it wakes.
void mark_ready(const shell::App& app);

// The watchdog body, run on its own thread for generation `generation`: after the delay, when
// no newer arm happened and the page is not ready, a main window showing a page of the hub
// origin (committed URL) is navigated to the offline page. Silent in every case; nothing when the
// application has ended.
void run_watchdog(const std::weak_ptr<shell::detail::AppState>& weak, std::uint64_t generation);

// The offline page's retry: arms the watchdog (kept when the navigation fails), then navigates
// `webview` to the desktop entry URL. False when the navigation was refused. Main thread.
bool retry(const shell::App& app, const shell::WebView& webview);

// A person asked to reload (Ctrl+R, F5): on the offline page that is its retry, anywhere else
// the page loads again. Main thread.
void on_reload_request(const shell::WebView& webview);

// Logs "event=page_load phase=Started|Finished"; looks at nothing else.
void on_page_load(const shell::WebView& webview, shell::PageLoadPhase phase);

// The top-level load of `target` failed for a network or TLS reason. When that was a page of the
// hub origin in the main window, the offline page is shown at once rather than when the
// watchdog wakes; nothing is armed and nothing is logged. Anything else is left as it is.
void on_load_failed(const shell::WebView& webview, const url::Url& target,
                    shell::LoadFailure failure);

// The web content process of `webview` ended (shell core has reloaded the page when `reloaded`):
// logs the Warn line "event=web_process_ended reason=crashed|memory|hung". When the page was
// not reloaded (its process keeps ending) the main window shows the offline page instead of a
// blank page, unless it already shows it; its retry starts the count afresh.
void on_web_process_ended(const shell::WebView& webview, shell::WebProcessEnd reason,
                          bool reloaded);

}  // namespace desktop
