/*
 * Carries the shell's window, tray, notification and URL requests to AppKit and WebKit through
 * plain function calls on opaque handles, and brings native events back to the host. init comes
 * first: it stores the host, checks the asset origin and registers static callbacks that receive
 * the backend as their context. Windows are then found by label for host requests and by handle
 * for native events. One shared flag, alive_, ties everything together: shutdown clears it, after
 * which queued jobs are skipped and pending replies are left alone.
 */
#include <shell/macos/backend.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <shell/ipc.hpp>
#include <shell/macos/seam.hpp>

namespace shell::macos {
namespace js {
// The bridge's two halves (shell/js), shared with the Linux backend and embedded at build time.
extern const char bridge_page[];
extern const char bridge_isolated[];
}  // namespace js
namespace {

// Borrows the characters without copying them, so the string behind the view must outlive each use
// of the Text.
Text text(std::string_view s) {
  return Text{s.data(), s.size()};
}
// Copies borrowed text into a string of our own. A null pointer gives an empty string, since
// std::string must not be built from null with a non-zero size.
std::string string(Text t) {
  return t.data != nullptr ? std::string(t.data, t.size) : std::string();
}

Error failure(std::string message) {
  return Error::make(ErrorCode::failed, std::move(message));
}
// The argument completes the message: missing("window") reads "no such window" and carries the
// not_found code.
Error missing(std::string_view what) {
  return Error::make(ErrorCode::not_found, std::string("no such ") + std::string(what));
}

// The entry outlives its native window: the destroyed event only sets a flag, and live, by_view
// and by_window skip the entry from then on.
struct WindowImpl {
  std::string label;
  Handle window = nullptr;
  Handle webview = nullptr;
  // Empty until the first document commits, and empty again if a committed URL does not parse.
  std::optional<url::Url> committed;
  bool destroyed = false;
};

struct TrayImpl {
  std::string id;
  // Owned here; released when a tray with the same id replaces it, or at shutdown.
  Handle item = nullptr;
};

// A closure on its way through the main queue, which carries only a void pointer. It holds its own
// share of the flag, so the flag can still be read when the backend is gone.
struct Job {
  std::shared_ptr<std::atomic<bool>> alive;
  std::function<void()> fn;
};

// PendingReply needs only the name here. Its destructor calls into the backend and is therefore
// defined after the full class.
class MacBackend;

// One page message's reply until it is answered, exactly once, on the main thread. If every
// copy of the host's reply function goes without answering, the page is told so.
class PendingReply {
public:
  // Takes over the duty to settle the reply. The flag is shared rather than read through the
  // backend, because this object may outlive it.
  PendingReply(Reply* reply, MacBackend& backend, std::shared_ptr<std::atomic<bool>> alive)
      : reply_(reply), backend_(backend), alive_(std::move(alive)) {}
  // A copy would hold the same Reply pointer and settle it a second time.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply();

  // Main thread. The page's reply, or the reason a message was no call (dropped with it).
  void answer(const std::expected<std::string, std::string>& answer) {
    // A second answer finds the pointer null and does nothing. After shutdown the pointer stays
    // set, and the destructor makes the same flag check.
    if (reply_ == nullptr || !alive_->load()) return;
    if (answer) {
      // The pointer is cleared before the call, so neither a repeated answer nor the destructor
      // can settle this reply again.
      reply_answer(std::exchange(reply_, nullptr), text(*answer));
    } else {
      reply_drop(std::exchange(reply_, nullptr), text(answer.error()));
    }
  }

private:
  // Null once the reply has been settled.
  Reply* reply_;
  // Use only after alive_ has been seen true; the reference does not keep the backend in
  // existence.
  MacBackend& backend_;
  std::shared_ptr<std::atomic<bool>> alive_;
};

// The static callbacks are noexcept and swallow exceptions, because their callers are native
// frames that cannot handle a C++ exception.
class MacBackend final : public BackendOf<WindowService, TrayService, Notifier, UrlOpener> {
public:
  // Does nothing more if shutdown has already run.
  ~MacBackend() override { shutdown(); }

  // ---------------------------------------------------------------- loop
  std::expected<void, std::string> init(BackendHost& host) override {
    host_ = &host;
    // Whichever thread calls init counts as the main thread from here on, so init must run on the
    // process's real main thread.
    main_thread_ = std::this_thread::get_id();
    auto origin = url::Url::parse(host.context().assets.origin);
    // WKWebView handles http and https itself and accepts no custom handler for them, so assets
    // need a scheme of their own.
    if (!origin || origin->scheme() == "http" || origin->scheme() == "https") {
      return std::unexpected("the asset origin is not a URL with a custom scheme");
    }
    // create_window reads this without a check, so it may be called only after init has succeeded.
    asset_origin_ = std::move(*origin);
    // app_start copies this table, so a local is enough. The context is a plain pointer to this
    // backend and adds no ownership.
    Host h;
    h.context = this;
    h.navigation = &MacBackend::on_navigation;
    h.page_load = &MacBackend::on_page_load;
    h.window_event = &MacBackend::on_window_event;
    h.content_ended = &MacBackend::on_content_ended;
    h.message = &MacBackend::on_message;
    h.asset = &MacBackend::on_asset;
    h.menu_item = &MacBackend::on_menu_item;
    h.notification_clicked = &MacBackend::on_notification_clicked;
    h.url_event = &MacBackend::on_url_event;
    h.quit = &MacBackend::on_quit;
    const std::string& product = host.context().package.name;
    // The name goes into the menu titles, such as "Quit Application" when the package has none.
    if (!app_start(h, text(product.empty() ? std::string_view("Application") : product))) {
      return std::unexpected("AppKit is not available");
    }
    // The notification centre keeps its delegate from now on; clicks before the program has set
    // up its click path are ignored there.
    (void)notifications_setup();
    return {};
  }

  bool is_main_thread() const noexcept override {
    return std::this_thread::get_id() == main_thread_;
  }

  // Callable from any thread. True means queued, not run: run_job tests the flag again, so a job
  // still waiting at shutdown is freed without being called.
  bool post(std::function<void()> fn) noexcept override {
    if (!alive_->load()) return false;
    try {
      // The job belongs to run_job from here. The macos:: prefix is needed because this member
      // function hides the free function of the same name.
      macos::post(new Job{alive_, std::move(fn)}, &MacBackend::run_job);
      return true;
    } catch (...) {
      return false;
    }
  }

  // The ready function is queued before the loop starts, so it runs as a main-queue job once the
  // loop is turning.
  void run_loop(std::function<void()> on_ready) override {
    (void)post(std::move(on_ready));
    // A quit that came before the loop has nothing to stop, so the flag is what keeps the loop
    // from starting.
    if (!quit_requested_) app_run();
  }

  void quit() override {
    quit_requested_ = true;
    app_stop();
  }

  // Order matters: the flag falls first, then trays and windows go. Runs once; later calls,
  // including the destructor's, return at once.
  void shutdown() override {
    if (shut_down_) return;
    shut_down_ = true;
    // Closing windows below can raise window events at once. With the flag down, on_window_event
    // returns before it looks at the map being walked here.
    alive_->store(false);
    for (auto& [id, tray] : trays_) handle_release(tray.item);
    trays_.clear();
    for (auto& [label, w] : windows_) {
      // A window already reported as destroyed is not closed again, but its handles still need
      // releasing.
      if (!w.destroyed) (void)macos::window_op(w.window, WindowOp::close);
      handle_release(w.webview);
      handle_release(w.window);
    }
    windows_.clear();
  }

  // ---------------------------------------------------------------- windows
  Result create_window(const WindowConfig& config) override {
    // Only a live window blocks the label; one that has been destroyed frees it for reuse.
    if (live(config.label) != nullptr) {
      return std::unexpected(Error::make(ErrorCode::invalid_argument, "label in use"));
    }
    const std::string scheme = asset_origin_->scheme();
    // Each half of the bridge, followed by the services' scripts of its world, with the
    // program's names filled in; the texts live until the window is made.
    const Identity& identity = host_->context().identity;
    // A deque keeps its elements in place as it grows. The scripts hold views into these strings,
    // and a vector would move short strings and leave those views dangling.
    std::deque<std::string> sources;
    std::vector<UserScript> scripts;
    const auto add_one = [&](std::string_view source, bool in_bridge_world) {
      sources.push_back(with_bridge_names(source, identity));
      scripts.push_back(UserScript{text(sources.back()), true, in_bridge_world});
    };
    // Adds the host's scripts for one world, in the order the host lists them.
    const auto add = [&](PageScript::World world) {
      for (const PageScript& script : host_->page_scripts()) {
        if (script.world == world) add_one(script.source, world == PageScript::World::bridge);
      }
    };
    add_one(js::bridge_isolated, true);
    add(PageScript::World::bridge);
    add_one(js::bridge_page, false);
    add(PageScript::World::page);
    // Kept in a named variable because the spec only borrows it, like the scheme, the titles and
    // the scripts.
    const std::string world = bridge_world(identity);
    // Everything textual in the spec is a view, so window_create must run while the locals above
    // still exist.
    WindowSpec spec;
    spec.title = text(config.title);
    spec.width = config.width;
    spec.height = config.height;
    spec.resizable = config.resizable;
    spec.decorations = config.decorations;
    spec.center = config.center;
    spec.incognito = config.incognito;
    spec.devtools = config.devtools;
    if (config.user_agent) spec.user_agent = text(*config.user_agent);
    spec.asset_scheme = text(scheme);
    spec.bridge_world = text(world);
    spec.bridge_handler = text(identity.bridge_name);
    // Taken after the last script was added; a later push_back could move the array.
    spec.scripts = scripts.data();
    spec.script_count = scripts.size();
    const WindowHandles handles = window_create(spec);
    // Nothing has been registered yet, so a failure leaves the window map as it was.
    if (handles.window == nullptr) return std::unexpected(failure("cannot create the window"));
    windows_.erase(config.label);  // a destroyed window of the same label
    // Registered before the first load, because on_navigation looks the web view up here and
    // answers false for one it does not know.
    windows_[config.label] = WindowImpl{config.label, handles.window, handles.webview, {}, false};

    const std::optional<url::Url> first =
        config.url.starts_with('/') ? url::Url::parse(host_->context().assets.origin + config.url)
                                    : url::Url::parse(config.url);
    if (first) (void)webview_load(handles.webview, text(first->href()));
    if (config.visible) {
      (void)macos::window_op(handles.window, config.focus ? WindowOp::focus : WindowOp::show);
    }
    return {};
  }

  bool has_window(std::string_view label) const override { return live(label) != nullptr; }

  Result window_op(std::string_view label, shell::WindowOp op) override {
    const WindowImpl* w = live(label);
    if (w == nullptr) return std::unexpected(missing("window"));
    // Indexed by the numeric value of the shell's own enum, so the entries must keep that enum's
    // order: value 0 picks show and value 4 picks close. Adding or reordering a value there means
    // changing this table too.
    static constexpr WindowOp ops[] = {WindowOp::show, WindowOp::hide, WindowOp::unminimize,
                                       WindowOp::focus, WindowOp::close};
    if (!macos::window_op(w->window, ops[static_cast<std::size_t>(op)])) {
      return std::unexpected(failure("the window refused the request"));
    }
    return {};
  }

  std::expected<bool, Error> window_query(std::string_view label, WindowQuery query) override {
    const WindowImpl* w = live(label);
    if (w == nullptr) return std::unexpected(missing("window"));
    return query == WindowQuery::visible ? window_visible(w->window) : window_minimized(w->window);
  }

  // Reports the last committed document from our own record rather than asking the web view, so a
  // navigation that has only started does not show here.
  std::expected<url::Url, Error> webview_url(std::string_view label) override {
    const WindowImpl* w = live(label);
    if (w == nullptr) return std::unexpected(missing("web view"));
    if (!w->committed) return std::unexpected(failure("no document has been committed"));
    return *w->committed;
  }

  Result webview_navigate(std::string_view label, const url::Url& target) override {
    const WindowImpl* w = live(label);
    if (w == nullptr) return std::unexpected(missing("web view"));
    if (!webview_load(w->webview, text(target.href()))) {
      return std::unexpected(failure("the web view refused the URL"));
    }
    return {};
  }

  // Success means only that the window exists and the script was handed over; the script's own
  // outcome is not reported. No world is named, unlike in webview_emit.
  Result webview_eval(std::string_view label, std::string_view script) override {
    const WindowImpl* w = live(label);
    if (w == nullptr) return std::unexpected(missing("web view"));
    (void)macos::webview_eval(w->webview, text(script), Text{});
    return {};
  }

  Result webview_reload(std::string_view label) override {
    const WindowImpl* w = live(label);
    if (w == nullptr) return std::unexpected(missing("web view"));
    (void)macos::webview_reload(w->webview);
    return {};
  }

  // WKWebView has no public way to end its content process, nor to tell that it hangs.
  Result webview_end_web_process(std::string_view) override {
    return std::unexpected(Error::make(ErrorCode::unsupported, "this platform does not offer it"));
  }

  // Calls the bridge's emit function inside the bridge world. Channel "c" with payload {"a":1} for
  // document "d" becomes (...["d","c","{\"a\":1}"]), so the receiver gets the payload as JSON text
  // and not as an object.
  Result webview_emit(std::string_view label, std::string_view document, std::string_view channel,
                      const nlohmann::json& payload) override {
    const WindowImpl* w = live(label);
    if (w == nullptr) return std::unexpected(missing("web view"));
    // The payload is dumped to a string here and escaped again when the whole array is dumped, so
    // its quotes and backslashes stay inside one literal. The replace handler turns invalid UTF-8
    // into replacement characters, where the default would throw.
    const nlohmann::json args = {
        std::string(document), std::string(channel),
        payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    const Identity& identity = host_->context().identity;
    const std::string script = "__" + identity.bridge_name + "Emit(..." +
                               args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                               ")";
    const std::string world = bridge_world(identity);
    (void)macos::webview_eval(w->webview, text(script), text(world));
    return {};
  }

  // ---------------------------------------------------------------- tray, badge
  Result create_tray(const TrayIconSpec& spec) override {
    std::vector<MenuItemSpec> items;
    for (const auto& item : spec.menu.items) {
      items.push_back(MenuItemSpec{text(item.id), text(item.label), item.enabled});
    }
    StatusItemSpec s;
    // The tag is the index this tray's id will get in tray_tags_, and on_menu_item uses it to find
    // the id again. The first tray gets 0; replacing it under the same id gets 1, and both then
    // lead to that id.
    s.tray = static_cast<long>(tray_tags_.size());
    if (spec.tooltip) s.tooltip = text(*spec.tooltip);
    if (spec.title) s.title = text(*spec.title);
    if (spec.icon && spec.icon->valid()) {
      s.rgba = spec.icon->rgba.data();
      s.width = spec.icon->width;
      s.height = spec.icon->height;
    }
    s.items = items.data();
    s.item_count = items.size();
    // The new item is made before the old one is released, so a failure leaves the existing tray
    // icon in place.
    Handle item = status_item_create(s);
    if (item == nullptr) return std::unexpected(failure("cannot create the status item"));
    if (auto old = trays_.find(spec.id); old != trays_.end()) handle_release(old->second.item);
    // Appended only after success, which keeps the list in step with the tags handed out; a failed
    // attempt leaves its tag for the next one.
    tray_tags_.push_back(spec.id);
    trays_[spec.id] = TrayImpl{spec.id, item};
    return {};
  }

  // No value is passed on as an empty Text.
  Result tray_set_tooltip(std::string_view id, const std::optional<std::string>& value) override {
    auto it = trays_.find(id);
    if (it == trays_.end()) return std::unexpected(missing("tray icon"));
    (void)status_item_set_tooltip(it->second.item, value ? text(*value) : Text{});
    return {};
  }

  Result tray_set_title(std::string_view id, const std::optional<std::string>& value) override {
    auto it = trays_.find(id);
    if (it == trays_.end()) return std::unexpected(missing("tray icon"));
    (void)status_item_set_title(it->second.item, value ? text(*value) : Text{});
    return {};
  }

  // Presence and number travel separately, so a count of zero stays distinct from no count.
  Result set_badge_count(std::optional<std::int64_t> count) override {
    if (!dock_set_badge(count.has_value(), count.value_or(0))) {
      return std::unexpected(failure("no dock tile"));
    }
    return {};
  }

  // ---------------------------------------------------------------- any thread
  Result open_url(std::string_view target) override {
    if (!macos::open_url(text(target))) {
      return std::unexpected(failure("the default handler did not open the URL"));
    }
    return {};
  }

  // Untagged notifications get "untargeted-1", "untargeted-2" and so on. The counter is atomic
  // because calls may come from several threads.
  void notify(const Notification& notification,
              std::function<void(std::expected<void, std::string>)> done) override {
    // The identifier is the notification's identity; one without a tag replaces nothing.
    const std::string identifier =
        notification.tag.empty() ? "untargeted-" + std::to_string(++untargeted_) : notification.tag;
    // Moved to the heap because the seam carries only a void pointer; the completion function
    // below takes ownership back.
    auto* context = new std::function<void(std::expected<void, std::string>)>(std::move(done));
    notification_send(
        text(identifier), text(notification.title), text(notification.body), context,
        [](void* c, Outcome outcome) {
          // Frees the function when this call ends, so the completion must be called exactly once.
          std::unique_ptr<std::function<void(std::expected<void, std::string>)>> f(
              static_cast<std::function<void(std::expected<void, std::string>)>*>(c));
          // The caller may pass no function at all; the heap copy is still freed.
          if (!*f) return;
          if (outcome == Outcome::succeeded) {
            (*f)({});
          } else if (outcome == Outcome::failed) {
            (*f)(std::unexpected(std::string("the notification centre refused it")));
          } else {
            (*f)(std::unexpected(std::string("the notification centre never answered")));
          }
        });
  }

  void notification_permission(
      bool request,
      std::function<void(std::expected<NotificationPermission, std::string>)> answer) override {
    using Answer = std::function<void(std::expected<NotificationPermission, std::string>)>;
    // Same ownership path as in notify: released to the seam here and taken back in the
    // completion.
    auto* context = new Answer(std::move(answer));
    macos::notification_permission(
        request, context, [](void* c, Outcome outcome, Permission permission) {
          std::unique_ptr<Answer> f(static_cast<Answer*>(c));
          if (!*f) return;
          // Without success the permission value is not looked at, and the caller gets an error
          // instead.
          if (outcome != Outcome::succeeded) {
            (*f)(std::unexpected(std::string("the notification centre never answered")));
            return;
          }
          switch (permission) {
            case Permission::prompt:
              (*f)(NotificationPermission::prompt);
              break;
            case Permission::granted:
              (*f)(NotificationPermission::granted);
              break;
            case Permission::denied:
              (*f)(NotificationPermission::denied);
              break;
          }
        });
  }

  Result remove_all_notifications() override {
    if (!notifications_remove_all()) return std::unexpected(failure("no notification centre"));
    return {};
  }

private:
  friend class PendingReply;

  // The pointer refers into the map and stays valid while other windows come and go, but not once
  // this label's entry is erased.
  WindowImpl* live(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() || it->second.destroyed ? nullptr : &it->second;
  }
  const WindowImpl* live(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() || it->second.destroyed ? nullptr : &it->second;
  }
  // Native events carry only a handle, so this searches the entries. Skipping destroyed ones makes
  // a late report from a closed window find nothing.
  WindowImpl* by_view(Handle webview) {
    for (auto& [label, w] : windows_) {
      if (w.webview == webview && !w.destroyed) return &w;
    }
    return nullptr;
  }
  WindowImpl* by_window(Handle window) {
    for (auto& [label, w] : windows_) {
      if (w.window == window && !w.destroyed) return &w;
    }
    return nullptr;
  }

  // Owns the job from its first line, so it is freed whether it runs, is skipped or throws.
  static void run_job(void* data) noexcept {
    std::unique_ptr<Job> job(static_cast<Job*>(data));
    try {
      // Shutdown may have come between post and now, so the flag is read again. An empty function,
      // such as an unset ready callback, is skipped.
      if (job->alive->load() && job->fn) job->fn();
    } catch (...) {
      // A posted job never ends the loop.
    }
  }

  // ---------------------------------------------------------------- host callbacks
  static MacBackend& self(void* context) { return *static_cast<MacBackend*>(context); }
  // Reports that arrive while the backend shuts down (a window closing) reach nobody.
  static bool live_host(void* context) { return self(context).alive_->load(); }

  // The host decides, but only about a known window and a URL that parses. Shutdown, an unknown
  // view, a bad URL and an exception all answer false without a host verdict.
  static bool on_navigation(void* context, Handle webview, Text url) noexcept {
    try {
      if (!live_host(context)) return false;
      MacBackend& b = self(context);
      const WindowImpl* w = b.by_view(webview);
      auto target = url::Url::parse(string(url));
      if (w == nullptr || !target) return false;
      // The seam asks about main-frame navigations only, and says nothing of a gesture.
      return b.host_->on_navigation(w->label, *target,
                                    NavigationInfo{NavigationFrame::top, false, false});
    } catch (...) {
      return false;
    }
  }

  // Started and finished go on to the host; a commit only updates our record, which webview_url
  // reads.
  static void on_page_load(void* context, Handle webview, LoadPhase phase, Text url) noexcept {
    try {
      if (!live_host(context)) return;
      MacBackend& b = self(context);
      WindowImpl* w = b.by_view(webview);
      if (w == nullptr) return;
      switch (phase) {
        case LoadPhase::started:
          b.host_->on_page_load(w->label, PageLoadPhase::started);
          break;
        case LoadPhase::committed:
          // Only a committed document changes what webview_url() reports.
          w->committed = url::Url::parse(string(url));
          break;
        case LoadPhase::finished:
          b.host_->on_page_load(w->label, PageLoadPhase::finished);
          break;
      }
    } catch (...) {
    }
  }

  static void on_window_event(void* context, Handle window, WindowEvent event) noexcept {
    try {
      if (!live_host(context)) return;
      MacBackend& b = self(context);
      WindowImpl* w = b.by_window(window);
      if (w == nullptr) return;
      // Copied because the host's handler may create a new window under the same label, which
      // erases this entry while the handler is still using the name.
      const std::string label = w->label;
      switch (event) {
        case WindowEvent::close_requested:
          // The entry stays live: this is a request, and only the destroyed event retires the
          // window.
          b.host_->on_window_event(label, shell::WindowEvent{WindowEventKind::close_requested});
          break;
        case WindowEvent::destroyed:
          // Set before the host is told, so has_window is already false inside its handler and the
          // label can be reused there.
          w->destroyed = true;
          b.host_->on_window_event(label, shell::WindowEvent{WindowEventKind::destroyed});
          break;
        case WindowEvent::resized:
          b.host_->on_window_event(label, shell::WindowEvent{WindowEventKind::resized});
          break;
        case WindowEvent::moved:
          b.host_->on_window_event(label, shell::WindowEvent{WindowEventKind::moved});
          break;
        case WindowEvent::focused:
          b.host_->on_window_event(label, shell::WindowEvent{WindowEventKind::focused});
          break;
        case WindowEvent::unfocused:
          b.host_->on_window_event(label, shell::WindowEvent{WindowEventKind::unfocused});
          break;
        case WindowEvent::minimized:
        case WindowEvent::restored:
          break;  // window_query asks AppKit itself
      }
    } catch (...) {
    }
  }

  static bool on_content_ended(void* context, Handle webview) noexcept {
    try {
      if (!live_host(context)) return false;
      MacBackend& b = self(context);
      const WindowImpl* w = b.by_view(webview);
      if (w == nullptr) return false;
      // WebKit gives no reason. Shell core reloads the page itself (or leaves it to the
      // program), so the glue's own reload is never asked for.
      b.host_->on_web_process_ended(w->label, WebProcessEnd::crashed);
      return false;
    } catch (...) {
      return false;
    }
  }

  // While the local reply pointer is non-null this function must settle it. After the handover
  // PendingReply does, even if the host throws or drops the reply function.
  static void on_message(void* context, Handle webview, Text origin, Text body,
                         Reply* reply) noexcept {
    MacBackend& b = self(context);
    try {
      const WindowImpl* w = b.by_view(webview);
      if (w == nullptr) {
        reply_drop(reply, text("the window is gone"));
        return;
      }
      const std::string raw = string(body);
      const std::string frame_origin = string(origin);
      auto pending = std::make_shared<PendingReply>(reply, b, b.alive_);
      // Cleared only after PendingReply exists. Had its creation thrown, the handler below would
      // still drop the reply; from here on it must not.
      reply = nullptr;
      MacBackend* backend = &b;
      // The frame's own origin, from WebKit: shell core holds it against the committed document.
      b.host_->on_ipc_message(
          w->label, frame_origin, raw,
          [pending, backend](std::expected<std::string, std::string> answer) {
            // Always answered on the main thread, after the handler has returned.
            (void)backend->post([pending, answer = std::move(answer)] { pending->answer(answer); });
          });
    } catch (...) {
      if (reply != nullptr) reply_drop(reply, text("internal error"));
    }
  }

  // Calls the writer with the asset when the host serves one. A bad URL, an unknown asset or an
  // exception while looking it up ends in the empty not-found asset.
  static void on_asset(void* context, Text url, void* task, AssetWriter write) noexcept {
    MacBackend& b = self(context);
    Asset asset;
    try {
      // Shell core serves nothing but the asset origin.
      if (auto target = url::Url::parse(string(url))) {
        auto served = b.host_->serve_asset(*target);
        if (served) {
          asset.found = true;
          asset.mime_type = text(served->mime_type);
          asset.body = served->body.data();
          asset.size = served->body.size();
          // Written inside this scope because the asset only points at the MIME type and body held
          // by the served result. The writer must be done with those bytes when it returns.
          write(task, asset);
          return;
        }
      }
    } catch (...) {
    }
    write(task, Asset{});
  }

  static void on_menu_item(void* context, long tray, Text item) noexcept {
    try {
      if (!live_host(context)) return;
      MacBackend& b = self(context);
      // The tag comes back from the native menu item, so it is checked against the list before it
      // serves as an index.
      if (tray < 0 || static_cast<std::size_t>(tray) >= b.tray_tags_.size()) return;
      b.host_->on_menu_event(b.tray_tags_[static_cast<std::size_t>(tray)], MenuEvent{string(item)});
    } catch (...) {
    }
  }

  // Passed on through the main queue instead of directly, so the host hears of it in a later turn
  // of the loop. The identifier is only borrowed and is copied into the job.
  static void on_notification_clicked(void* context, Text identifier) noexcept {
    try {
      if (!live_host(context)) return;
      MacBackend& b = self(context);
      BackendHost* host = b.host_;
      (void)b.post([host, tag = string(identifier)] { host->on_notification_activated(tag); });
    } catch (...) {
    }
  }

  static void on_url_event(void* context, Text url) noexcept {
    try {
      if (!live_host(context)) return;
      self(context).host_->on_url_event(string(url));
    } catch (...) {
    }
  }

  // Only asks the host to exit with code 0. The loop goes on until quit() is called.
  static void on_quit(void* context) noexcept {
    try {
      if (!live_host(context)) return;
      self(context).host_->request_exit(0);
    } catch (...) {
    }
  }

  // Not owned, and null until init; it must stay valid for as long as callbacks can arrive.
  BackendHost* host_ = nullptr;
  std::thread::id main_thread_;
  // Starts true, falls once in shutdown and never rises again. Shared because jobs and replies can
  // outlive the backend.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  bool quit_requested_ = false;
  bool shut_down_ = false;
  std::optional<url::Url> asset_origin_;
  // The transparent comparison lets a string_view label be looked up without building a string
  // first.
  std::map<std::string, WindowImpl, std::less<>> windows_;
  std::map<std::string, TrayImpl, std::less<>> trays_;
  // Only ever grows, because items already handed out keep their index; removing an entry would
  // send later tags to the wrong tray.
  std::vector<std::string> tray_tags_;
  std::atomic<unsigned> untargeted_{0};
};

// Runs when the last copy of the host's reply function goes, on whichever thread that happens. A
// settled reply needs nothing; an open one is dropped on the main thread, directly or through a
// posted job.
PendingReply::~PendingReply() {
  if (reply_ == nullptr) return;
  Reply* reply = reply_;
  // Must come before any use of backend_, which may no longer exist once the flag is down.
  if (!alive_->load()) return;  // the loop is gone; WebKit's reply is not ours to call now
  if (backend_.is_main_thread()) {
    reply_drop(reply, text("no answer"));
    return;
  }
  (void)backend_.post([reply] { reply_drop(reply, text("no answer")); });
}

}  // namespace

// Building the backend touches no native object, so the calling thread does not matter; the native
// work begins with init.
std::shared_ptr<Backend> make_backend() {
  return std::make_shared<MacBackend>();
}

}  // namespace shell::macos
