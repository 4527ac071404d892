// The platform backend contract: what shell core asks of a toolkit, and what the toolkit
// reports back. Implemented by shell_gtk and shell_fake; the program never sees it.
//
// Threads: every Backend member is called on the main thread, except post(), is_main_thread()
// and the ones marked "any thread". BackendHost members are called by the backend on the main
// thread, except where noted.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <url/url.hpp>

#include <shell/assets.hpp>
#include <shell/builder.hpp>
#include <shell/context.hpp>
#include <shell/error.hpp>
#include <shell/events.hpp>
#include <shell/handles.hpp>
#include <shell/invoke.hpp>
#include <shell/notifications.hpp>

namespace shell {

// The answer to one bridge message, given once on any thread: the reply for the page (JSON
// text), or, for a message that is not a well-formed call, the reason, which goes to the
// bridge's own side and never to the page.
using IpcReply = std::function<void(std::expected<std::string, std::string>)>;

enum class WindowOp : std::uint8_t { show, hide, unminimize, focus, close };
enum class WindowQuery : std::uint8_t { visible, minimized };

// What shell core offers the backend.
class BackendHost {
public:
  virtual ~BackendHost() = default;
  virtual const Context& context() const = 0;
  virtual App app() const = 0;
  // Plug-in navigation hooks; false cancels. See NavigationHook for when each frame is asked.
  virtual bool on_navigation(std::string_view label, const url::Url& target,
                             const NavigationInfo& info) = 0;
  virtual void on_page_load(std::string_view label, PageLoadPhase phase) = 0;
  // The top-level document at `target` failed to load for a transport reason.
  virtual void on_load_failed(std::string_view label, const url::Url& target,
                              LoadFailure failure) = 0;
  // Whether a person's download from the top-level document `page` may be saved.
  virtual bool allows_download(std::string_view label, const url::Url& page) = 0;
  virtual void on_window_event(std::string_view label, const WindowEvent& event) = 0;
  virtual void on_menu_event(std::string_view tray_id, const MenuEvent& event) = 0;
  // A bridge message `text` from the top frame of `label`. `frame_origin` is the calling frame's
  // origin as the platform reports it; nullopt where the platform leaves that to the bridge,
  // whose privileged side reports its frame's location in the message ("frameUrl"). Shell core
  // decodes the message, answers a frame not on the committed document's origin with "the
  // calling page is not the loaded page", then passes the permission check and dispatches.
  virtual void on_ipc_message(std::string_view label, std::optional<std::string_view> frame_origin,
                              std::string_view text, IpcReply reply) = 0;
  virtual void on_notification_activated(const std::string& tag) = 0;
  // Any thread. Whether a registered plug-in needs `script` in every page the backend creates.
  virtual bool has_page_script(PageScript script) const = 0;
  // Any thread.
  virtual std::expected<AssetResponse, std::string> serve_asset(std::string_view path) const = 0;
  // The standard application menu's quit item.
  virtual void request_exit(int status) = 0;
  // The session asks the application to end ("SIGTERM", "SIGINT", "SIGHUP"): it ends with
  // status 0 as through the standard menu's quit item, after the program's QuitSignalHandler.
  virtual void on_quit_signal(std::string_view signal) = 0;
};

class Backend {
public:
  virtual ~Backend() = default;

  // Brings up the windowing runtime on the calling thread, which becomes the main thread.
  virtual std::expected<void, std::string> init(BackendHost& host) = 0;
  virtual bool is_main_thread() const noexcept = 0;
  // Any thread, after init: whether web content runs in the platform's sandbox.
  virtual bool web_content_sandboxed() const noexcept { return true; }
  // Any thread, after init: the activation token the launcher gave this process (a desktop's
  // permission to bring a window to the front), empty when it gave none.
  virtual std::string launch_activation_token() const { return {}; }
  // The activation token of a launch that was forwarded to this process, empty for none: the
  // next focus request presents its window with it, or, without one, asks for attention.
  virtual void set_activation_token(std::string token) { (void)token; }
  // Any thread, after init: whether the desktop's services for tray icons, the launcher badge
  // and notifications can be reached at all (Linux: whether there is a session bus). Without
  // them those requests fail and the notification permission is "denied"; windows work.
  virtual bool desktop_services_available() const noexcept { return true; }
  // Any thread, after init: the kinds of website data ("cookies", "local_storage",
  // "indexeddb") found damaged at start and set aside under a dated name so that fresh stores
  // could start, one entry per store.
  virtual std::vector<std::string> website_data_set_aside() const { return {}; }
  // Any thread. Queues `fn` for the main thread; false when the loop is gone.
  virtual bool post(std::function<void()> fn) noexcept = 0;
  // Runs `fn` on the main thread once the loop is running, then runs the loop until quit().
  virtual void run_loop(std::function<void()> on_ready) = 0;
  virtual void quit() = 0;
  // Destroys trays and windows (after the loop has ended).
  virtual void shutdown() = 0;

  virtual Result create_window(const WindowConfig& config) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual Result window_op(std::string_view label, WindowOp op) = 0;
  virtual std::expected<bool, Error> window_query(std::string_view label, WindowQuery query) = 0;

  virtual std::expected<url::Url, Error> webview_url(std::string_view label) = 0;
  virtual Result webview_navigate(std::string_view label, const url::Url& target) = 0;
  virtual Result webview_eval(std::string_view label, std::string_view script) = 0;
  virtual Result webview_reload(std::string_view label) = 0;
  // Delivers `payload` to the page's listeners of `channel` in the top frame of `label`, if the
  // document there is still `document` (the token its bridge reported with its calls).
  virtual Result webview_emit(std::string_view label, std::string_view document,
                              std::string_view channel, const nlohmann::json& payload) {
    (void)label;
    (void)document;
    (void)channel;
    (void)payload;
    return std::unexpected(Error::make(ErrorCode::unsupported, "events are not supported"));
  }

  virtual Result create_tray(const TrayIconSpec& spec) = 0;
  virtual Result tray_set_tooltip(std::string_view id, const std::optional<std::string>& text) = 0;
  virtual Result tray_set_title(std::string_view id, const std::optional<std::string>& text) = 0;
  virtual Result set_badge_count(std::optional<std::int64_t> count) = 0;

  // Any thread.
  virtual Result open_url(std::string_view target) = 0;
  // Any thread; the callbacks run at most once, on any thread.
  virtual void notify(const Notification& notification,
                      std::function<void(std::expected<void, std::string>)> done) = 0;
  virtual void notification_permission(
      bool request,
      std::function<void(std::expected<NotificationPermission, std::string>)> answer) = 0;
  virtual Result remove_all_notifications() = 0;
};

}  // namespace shell
