// The application builder: handlers, plug-ins and services, then run().
//
// Threads: build and run on the main thread (the thread that calls run() becomes the event-loop
// thread). The handlers are called on the main thread, except where noted.
// Ownership: run() takes the handlers and the context; they live until run() returns.
//
// Order of run():
//   1. the backend brings up the windowing runtime (failure: run() returns the error);
//   2. the plug-ins and services are initialised in registration order (an init error: run()
//      returns it; an init asking to end the process: run() returns that status at once);
//   3. the event loop starts; when it is ready the configured windows are created in order and
//      the setup step runs once. A window that cannot be created or a setup error prints
//      "Failed to setup app: {error}" on stderr and run() returns 101;
//   4. the loop runs until App::exit(status), the standard menu's quit item (status 0), the
//      session's request to end (a quit signal, status 0) or a restart; then trays and windows
//      are destroyed, plug-ins' on_exit run in reverse order, the runtime stops, and run()
//      returns the status.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <url/url.hpp>

#include <shell/context.hpp>
#include <shell/events.hpp>
#include <shell/handles.hpp>
#include <shell/invoke.hpp>

namespace shell {

class Backend;

// What a plug-in's init asks for: go on, or end the process now with a status (a second
// instance ends this way before any window exists).
struct InitOutcome {
  std::optional<int> exit_status;
  static InitOutcome proceed() { return {}; }
  static InitOutcome end_process(int status) { return InitOutcome{status}; }
};

// Navigation hook: main thread, must return at once. True allows, false cancels.
// Called with frame `top` for navigations the platform knows to be the top-level document's.
// Where the platform cannot tell the frame when it must decide (a script's or a frame's own
// navigation, a request for a new window), the hook is called with frame `unknown`; a navigation
// it allows then is asked about again with frame `top` before its document is shown, if it turns
// out to be the top-level one. Navigations known to be a sub-frame's are never asked about.
using NavigationHook = std::function<bool(WebView, const url::Url&, const NavigationInfo&)>;
using PageLoadHandler = std::function<void(WebView, PageLoadPhase)>;
// The top-level document at `url` could not be loaded. The platform's own error page is never
// shown; what the window shows instead is the handler's choice. Main thread.
using LoadFailedHandler = std::function<void(WebView, const url::Url&, LoadFailure)>;
// The web content process of a web view ended (`reason`): it crashed or was killed, went over the
// engine's memory limit, or hung for the hang limit and the shell ended it. The shell has already
// reloaded the page when `reloaded` is true; each window gets three such reloads within a minute
// (a page that ends its process at once would reload for ever), and a navigation the program
// asks for (WebView::navigate) starts its count afresh. When `reloaded` is false the web view is
// blank, and what it shows instead is the handler's choice. Main thread.
using WebProcessEndedHandler = std::function<void(WebView, WebProcessEnd reason, bool reloaded)>;
// How long a web content process may stay unresponsive before the shell ends it.
inline constexpr std::chrono::seconds default_web_process_hang_limit{15};
// How often the shell asks each page's web content for a sign of life. The engine notices a hang
// only when input goes unanswered; a hung page nobody touches is found by these probes: one left
// unanswered until the next counts as unresponsive, and the hang limit runs from there.
inline constexpr std::chrono::seconds default_web_process_probe_interval{5};
// Whether a download a person started in the top-level document `page` may be saved. Without a
// policy nothing is ever downloaded. Main thread, must return at once.
using DownloadPolicy = std::function<bool(WebView, const url::Url& page)>;
// Whether the top-level document `page` may ask a person for the camera, the microphone or the
// screen. Without a policy every such request is refused. Main thread, must return at once.
using MediaPolicy = std::function<bool(WebView, const url::Url& page)>;
using SetupStep = std::function<std::expected<void, std::string>(App&)>;
// The session asks the application to end: on Linux SIGTERM (a logout, a service manager's stop,
// a package upgrade), SIGINT (Ctrl+C) or SIGHUP (its terminal closed), named as such ("SIGTERM").
// Main thread, once, before the application ends with status 0 the way the standard menu's quit
// item ends it.
using QuitSignalHandler = std::function<void(App&, std::string_view signal)>;
// A person asked to load the window's page again (Ctrl+R, F5). Without a handler the web view
// reloads. Main thread.
using ReloadHandler = std::function<void(WebView)>;

// The page-side part of a service: a script the backend adds to every page it creates (top
// frame, at document start), after the bridge's own script of the same world, in plug-in
// registration order. The service owns the text; the shell knows none of them.
struct PageScript {
  enum class World : std::uint8_t {
    // The bridge's privileged world, beside the bridge's own half that sends calls.
    bridge,
    // The page's own world, where the bridge's page global is already defined.
    page,
  };
  World world = World::page;
  std::string source;
  bool operator==(const PageScript&) const = default;
};

// A plug-in or service. Every member is optional except the name.
struct Plugin {
  std::string name;
  // Main thread, before the event loop runs. `config` is the plug-in's entry of
  // Context::plugins (null when absent).
  std::function<std::expected<InitOutcome, std::string>(App&, const nlohmann::json* config)> init;
  NavigationHook on_navigation;
  // Page calls named "plugin:<name>|<command>"; the handler sees Invoke::command = "<command>".
  InvokeHandler on_invoke;
  // Main thread, once, while the application ends (reverse registration order).
  std::function<void(App&)> on_exit;
  // The page scripts this plug-in needs in every page.
  std::vector<PageScript> page_scripts;
};

class Builder {
public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_page_load(PageLoadHandler handler);
  Builder& on_load_failed(LoadFailedHandler handler);
  Builder& on_web_process_ended(WebProcessEndedHandler handler);
  // default_web_process_hang_limit unless set (tests shorten it).
  Builder& web_process_hang_limit(std::chrono::milliseconds limit);
  // default_web_process_probe_interval unless set (tests shorten it); zero turns the probes off.
  Builder& web_process_probe_interval(std::chrono::milliseconds interval);
  Builder& download_policy(DownloadPolicy policy);
  Builder& media_policy(MediaPolicy policy);
  Builder& setup(SetupStep step);
  Builder& on_quit_signal(QuitSignalHandler handler);
  Builder& on_reload_request(ReloadHandler handler);
  // Keeps each window's size, maximised state and zoom level between runs, in the file
  // "window.json" of the user's config folder for the context's identifier.
  Builder& keep_window_settings();
  // Plug-ins and services, initialised in this registration order.
  Builder& plugin(Plugin plugin);
  // The gate every invoke passes before any handler. Without one every invoke is refused
  // ("command not allowed"), so a missing check can never open the bridge.
  Builder& permission_check(PermissionCheck check);
  // Events of every window (in addition to handlers attached with Window::on_window_event).
  Builder& on_window_event(WindowEventHandler handler);
  // The process's arguments after the program name (start-up deep links come from here).
  Builder& args(std::vector<std::string> args);

  // Runs on `backend`, which the program chooses (shell::gtk::make_backend() on Linux, the fake
  // in unit tests). Value: the exit status. Error: the application could not be built (no
  // backend, the windowing runtime or a plug-in failed); the caller reports it and exits with 101.
  std::expected<int, std::string> run(Context context, std::shared_ptr<Backend> backend);

  struct Parts;  // the collected handlers (shell core only)
  Parts& parts() noexcept { return *parts_; }

private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace shell
