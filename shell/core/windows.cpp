// The window module: the Window and WebView handles over the backend's WindowService, the
// registry of windows with their event handlers, and the policy every backend shares for them
// (the plug-ins' navigation hooks, the reload of a page whose web content ended or hangs).
#include "windows.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include <shell/log.hpp>

#include "app_state.hpp"

namespace shell {
namespace {

using detail::AppState;
using detail::application_ended_error;

// Every log line of this module carries this target.
constexpr std::string_view log_target = "shell::windows";

// The handles hold only a weak reference to the application's state, so each call looks the window
// service up again through this helper instead of keeping a pointer to it.
template <class F>
auto with_windows(const std::weak_ptr<AppState>& weak, F&& f) {
  return detail::with_service<WindowService>(weak, std::forward<F>(f));
}

}  // namespace

// ---------------------------------------------------------------- WebView

Window WebView::window() const { return Window(app_, label_); }
App WebView::app() const { return App(app_.lock()); }

// The backend is asked on each call; the handle keeps no address of its own.
std::expected<url::Url, Error> WebView::url() const {
  return with_windows(app_, [&](WindowService& w) { return w.webview_url(label_); });
}

// Only a navigation the service accepted clears the record of ends. After three ends within a
// minute the next one would not be reloaded, but with an accepted navigate() in between it counts
// as the first again.
Result WebView::navigate(const url::Url& target) const {
  return with_windows(app_, [&](WindowService& w) -> Result {
    auto done = w.webview_navigate(label_, target);
    // A page the program asks for starts afresh: its process's earlier ends do not count.
    if (done) {
      // The lambda is handed the service alone, so the state that owns the registry is locked
      // separately here.
      if (auto state = app_.lock()) state->windows.forget_ends(label_);
    }
    return done;
  });
}

Result WebView::eval(std::string_view script) const {
  return with_windows(app_, [&](WindowService& w) { return w.webview_eval(label_, script); });
}

// Goes straight to the service. Unlike navigate() it leaves the record of ends as it is, and it
// does not pass through the program's own reload hook, which on_reload_requested() uses.
Result WebView::reload() const {
  return with_windows(app_, [&](WindowService& w) { return w.webview_reload(label_); });
}

// The document token travels with the event so that the backend can drop one meant for a page that
// has since been replaced. The fake backend does so and still reports success.
Result WebView::emit(std::string_view document, std::string_view channel,
                     const nlohmann::json& payload) const {
  return with_windows(
      app_, [&](WindowService& w) { return w.webview_emit(label_, document, channel, payload); });
}

// The work belongs to the application and not to the window: the label is not checked, so this
// does not fail because the window was destroyed. It fails here only when the state is gone.
Result WebView::run_on_main_thread(std::function<void()> fn) const {
  auto state = app_.lock();
  if (!state) return std::unexpected(application_ended_error());
  return state->run_on_main_thread(std::move(fn));
}

// ---------------------------------------------------------------- Window

App Window::app() const { return App(app_.lock()); }

// This and the next four calls differ only in the WindowOp they pass, so a backend has a single
// entry point to implement for them.
Result Window::show() const {
  return with_windows(app_, [&](WindowService& w) { return w.window_op(label_, WindowOp::show); });
}
Result Window::hide() const {
  return with_windows(app_, [&](WindowService& w) { return w.window_op(label_, WindowOp::hide); });
}
Result Window::unminimize() const {
  return with_windows(app_,
                      [&](WindowService& w) { return w.window_op(label_, WindowOp::unminimize); });
}
Result Window::set_focus() const {
  return with_windows(app_, [&](WindowService& w) { return w.window_op(label_, WindowOp::focus); });
}
// The backend's events can arrive before this returns: the fake one reports close_requested and
// destroyed from inside the call, so the handlers have run by then.
Result Window::close() const {
  return with_windows(app_, [&](WindowService& w) { return w.window_op(label_, WindowOp::close); });
}
std::expected<bool, Error> Window::is_visible() const {
  return with_windows(
      app_, [&](WindowService& w) { return w.window_query(label_, WindowQuery::visible); });
}
std::expected<bool, Error> Window::is_minimized() const {
  return with_windows(
      app_, [&](WindowService& w) { return w.window_query(label_, WindowQuery::minimized); });
}

// The handler goes into the registry and not to the backend. WindowRegistry::add_handler() takes
// any label, so the check that the window exists has to be made here.
Result Window::on_window_event(WindowEventHandler handler) const {
  auto state = app_.lock();
  if (!state) return std::unexpected(application_ended_error());
  auto windows = state->main_service<WindowService>();
  if (!windows) return std::unexpected(windows.error());
  if (!(*windows)->has_window(label_)) {
    return std::unexpected(Error::make(ErrorCode::not_found, "no such window"));
  }
  // An empty std::function would throw std::bad_function_call when AppState::on_window_event() ran
  // it, so it is refused at the door.
  if (!handler) return std::unexpected(Error::make(ErrorCode::invalid_argument, "no handler"));
  state->windows.add_handler(label_, std::move(handler));
  return {};
}

Result Window::run_on_main_thread(std::function<void()> fn) const {
  auto state = app_.lock();
  if (!state) return std::unexpected(application_ended_error());
  return state->run_on_main_thread(std::move(fn));
}

// ---------------------------------------------------------------- App's windows

std::optional<Window> App::get_window(std::string_view label) const {
  // The registry answers, not the backend. The handle given out is only a label, so the window may
  // be destroyed at any time after this check.
  if (!state_->windows.contains(label)) return std::nullopt;
  return Window(state_, std::string(label));
}

// A window and its web view share one label, so finding the window is enough.
std::optional<WebView> App::get_webview(std::string_view label) const {
  auto window = get_window(label);
  if (!window) return std::nullopt;
  return window->webview();
}

std::vector<std::string> App::window_labels() const { return state_->windows.labels(); }

// With no window service there is no web content to confine, which counts as sandboxed.
bool App::web_content_sandboxed() const {
  auto* windows = state_->services.find<WindowService>();
  return windows == nullptr || windows->web_content_sandboxed();
}

std::vector<std::string> App::website_data_set_aside() const {
  auto* windows = state_->services.find<WindowService>();
  return windows != nullptr ? windows->website_data_set_aside() : std::vector<std::string>{};
}

// Without kept window settings nothing can be damaged, so the answer is false.
bool App::window_settings_damaged() const {
  return state_->window_settings && state_->window_settings->damaged();
}

namespace detail {

// ---------------------------------------------------------------- the backend's reports

void AppState::on_window_kept(std::string_view label, const KeptWindow& state) {
  if (!window_settings) return;
  // A burst of changes (a resize drags through many sizes) is written once, a second later.
  window_settings->update(label, state, [weak = weak_from_this()](std::function<void()> write) {
    // The pending write holds no strong reference; if the state is already gone when the timer is
    // asked for, none is started.
    if (auto self = weak.lock()) {
      (void)self->runtime.after(std::chrono::seconds(1), std::move(write));
    }
  });
}

// A reload hook of the program replaces the default entirely: if it does not reload the view,
// nothing else does.
void AppState::on_reload_requested(std::string_view label) {
  WebView view(weak_from_this(), std::string(label));
  if (parts.reload) {
    parts.reload(view);
  } else {
    (void)view.reload();
  }
}

// The plug-ins are asked in their order and the first refusal decides. If the second of three
// refuses, the third is not asked. With no hooks at all the navigation goes ahead.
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

// Without a policy no download is allowed, the opposite of on_navigation(), which allows what
// nobody refuses.
bool AppState::allows_download(std::string_view label, const url::Url& page) {
  return parts.download_policy &&
         parts.download_policy(WebView(weak_from_this(), std::string(label)), page);
}

// The registry is updated first, so while the handlers of a destroyed event run, App::get_window()
// no longer finds the window. They run on a copy without the registry's lock, so a handler may
// attach another one; that one hears only later events. Handlers for all windows come before those
// attached to this one.
void AppState::on_window_event(std::string_view label, const WindowEvent& event) {
  Window window(weak_from_this(), std::string(label));
  const auto handlers = windows.on_event(label, event.kind);
  if (event.kind == WindowEventKind::destroyed) on_media_requests_withdrawn(label);
  for (const auto& handler : parts.window_event_handlers) handler(window, event);
  for (const auto& handler : handlers) handler(window, event);
}

// The first step voids a hang check or probe still out for the ended process, which could
// otherwise strike the newly loaded page.
void AppState::on_web_process_ended(std::string_view label, WebProcessEnd reason) {
  windows.responsive(label);
  // This records the end as well as judging it, so it must be called exactly once for each end.
  const bool reload = windows.may_reload(label, WindowRegistry::Clock::now());
  bool reloaded = false;
  if (reload) {
    if (auto service = main_service<WindowService>()) {
      reloaded = (*service)->webview_reload(label).has_value();
    }
  }
  // Three quick ends are logged as warnings with a reload each; a fourth within the minute is an
  // error, "it keeps ending". A refused reload, or no window service, gives "the reload failed".
  log(reloaded ? LogLevel::warn : LogLevel::error, log_target,
      std::string("the web process ended (") + to_string(reason) + ")" +
          (reloaded ? "; reloading the page" : reload ? "; the reload failed" : "; it keeps ending"));
  if (parts.web_process_ended) {
    parts.web_process_ended(WebView(weak_from_this(), std::string(label)), reason, reloaded);
  }
}

// Each report of silence takes a new token and so restarts the limit. With a limit of 10 s and
// reports at 0 s and 4 s, the check at 10 s finds its token replaced and does nothing; the one at
// 14 s ends the process.
void AppState::on_web_process_responsive(std::string_view label, bool responsive) {
  if (responsive) {
    windows.responsive(label);
    return;
  }
  const std::uint64_t token = windows.unresponsive(label);
  // The check runs on the main thread after the limit; an answer or an end in between, a newer
  // check, or the application's end leaves it without effect.
  (void)runtime.after(parts.hang_limit, [weak = weak_from_this(), label = std::string(label),
                                         token] {
    // The timer's callback only passes the check on to the main thread. The state is looked up
    // again there, since the application may end between the two.
    auto state = live(weak);
    if (!state) return;
    (void)state->run_on_main_thread([weak, label, token] {
      auto running = live(weak);
      // Taking the token uses it up, so one check ends at most one process.
      if (!running || !running->windows.take_hang(label, token)) return;
      auto service = running->main_service<WindowService>();
      if (!service || !(*service)->webview_end_web_process(label)) {
        log(LogLevel::error, log_target, "a web process hangs and could not be ended");
        return;
      }
      // A hang takes the same path as any other end, so it counts towards the three reloads within
      // a minute.
      running->on_web_process_ended(label, WebProcessEnd::hung);
    });
  });
}

// An interval of zero or less turns probing off. The timer fires once, and each round arms the
// next.
void AppState::probe_web_content_later() {
  if (parts.probe_interval <= std::chrono::milliseconds::zero()) return;
  (void)runtime.after(parts.probe_interval, [weak = weak_from_this()] {
    auto state = live(weak);
    if (!state) return;
    (void)state->run_on_main_thread([weak] {
      if (auto running = live(weak)) running->probe_web_content();
    });
  });
}

// One round over the windows. With rounds every 5 s and a hang limit of 10 s, a probe sent at 0 s
// is judged at 5 s and, if still unanswered, the process is ended at 15 s.
void AppState::probe_web_content() {
  auto service = main_service<WindowService>();
  if (!service) return;
  // labels() returns a copy, so a window that leaves the registry during the round does not
  // disturb the loop.
  for (const auto& label : windows.labels()) {
    switch (windows.probe_step(label)) {
      case WindowRegistry::ProbeStep::send: {
        // The token must be registered before the probe goes out, because a backend may answer
        // from inside webview_probe(). When sending fails, the token is withdrawn again so that
        // the next round can try anew.
        const std::uint64_t token = windows.probe_sent(label);
        auto answered = [weak = weak_from_this(), label, token] {
          auto state = live(weak);
          // True only for a probe already judged unanswered; then the hang check under way has to
          // be voided. An answer in good time just clears the probe.
          if (state && state->windows.probe_answered(label, token)) {
            state->on_web_process_responsive(label, true);
          }
        };
        // A platform that cannot ask leaves the engine's own reports.
        if (!(*service)->webview_probe(label, std::move(answered))) {
          (void)windows.probe_answered(label, token);
        }
        break;
      }
      case WindowRegistry::ProbeStep::judge:
        // Out for a whole round: the web content stopped answering, as when the engine sees
        // input go unanswered. The hang limit runs from here.
        on_web_process_responsive(label, false);
        break;
      // Reporting the silence again would take a new hang token each round and push the limit
      // back, so with rounds shorter than the limit the process would never be ended.
      case WindowRegistry::ProbeStep::wait:
        break;
    }
  }
  // Armed only once the round is done, so rounds do not pile up.
  probe_web_content_later();
}

// ---------------------------------------------------------------- WindowRegistry

void WindowRegistry::add(std::string label) {
  std::lock_guard guard(mutex_);
  labels_.push_back(std::move(label));
}

bool WindowRegistry::contains(std::string_view label) const {
  std::lock_guard guard(mutex_);
  return std::ranges::find(labels_, label) != labels_.end();
}

std::vector<std::string> WindowRegistry::labels() const {
  std::lock_guard guard(mutex_);
  return labels_;
}

void WindowRegistry::clear() {
  std::lock_guard guard(mutex_);
  labels_.clear();
}

// The map's transparent comparison finds the entry from a string view; a key string is made only
// for a label's first handler.
void WindowRegistry::add_handler(std::string_view label, WindowEventHandler handler) {
  std::lock_guard guard(mutex_);
  auto it = handlers_.find(label);
  if (it == handlers_.end()) {
    it = handlers_.emplace(std::string(label), Handlers::mapped_type{}).first;
  }
  it->second.push_back(std::move(handler));
}

std::vector<WindowEventHandler> WindowRegistry::on_event(std::string_view label,
                                                         WindowEventKind event) {
  std::lock_guard guard(mutex_);
  std::vector<WindowEventHandler> handlers;
  auto it = handlers_.find(label);
  // Copied before the erasure below, since a destroyed window's handlers must still hear of its
  // end.
  if (it != handlers_.end()) handlers = it->second;
  if (event == WindowEventKind::destroyed) {
    std::erase(labels_, label);
    if (it != handlers_.end()) handlers_.erase(it);
    // A later window with this label starts with no ends on record. A hang check left from the old
    // one cannot match it, because tokens are never given out per label but from one counter.
    if (auto content = content_.find(label); content != content_.end()) content_.erase(content);
  }
  return handlers;
}

WindowRegistry::Handlers WindowRegistry::take_handlers() {
  std::lock_guard guard(mutex_);
  return std::exchange(handlers_, {});
}

// Ends at 0, 10 and 20 s are reloaded, one at 30 s is not. Refused ends count too: at 65 s the one
// from 0 s has dropped out, but those from 10, 20 and 30 s remain, so the answer is still no.
bool WindowRegistry::may_reload(std::string_view label, Clock::time_point now) {
  std::lock_guard guard(mutex_);
  auto it = content_.find(label);
  if (it == content_.end()) it = content_.emplace(std::string(label), WebContent{}).first;
  auto& ends = it->second.ends;
  // An end exactly 60 s old still counts.
  std::erase_if(ends, [&](auto t) { return now - t > std::chrono::seconds(60); });
  ends.push_back(now);
  return ends.size() <= 3;
}

void WindowRegistry::forget_ends(std::string_view label) {
  std::lock_guard guard(mutex_);
  if (auto it = content_.find(label); it != content_.end()) it->second.ends.clear();
}

std::uint64_t WindowRegistry::unresponsive(std::string_view label) {
  std::lock_guard guard(mutex_);
  auto it = content_.find(label);
  if (it == content_.end()) it = content_.emplace(std::string(label), WebContent{}).first;
  // Raised before use, so the first token is 1 and 0 stays free to mean that no check stands.
  it->second.hang = ++next_hang_;
  return it->second.hang;
}

void WindowRegistry::responsive(std::string_view label) {
  std::lock_guard guard(mutex_);
  auto it = content_.find(label);
  if (it == content_.end()) return;
  // No token matches 0, so take_hang() refuses the check still waiting on its timer.
  it->second.hang = 0;
  // A probe out to a process that answers again, or that ended, proves nothing any more; an
  // answer to it comes too late to count.
  it->second.probe = 0;
  it->second.probe_judged = false;
}

// Asking changes the state: a probe is judged once, so successive rounds without an answer get
// send, judge, wait, wait.
WindowRegistry::ProbeStep WindowRegistry::probe_step(std::string_view label) {
  std::lock_guard guard(mutex_);
  auto it = content_.find(label);
  if (it == content_.end() || it->second.probe == 0) return ProbeStep::send;
  if (it->second.probe_judged) return ProbeStep::wait;
  it->second.probe_judged = true;
  return ProbeStep::judge;
}

std::uint64_t WindowRegistry::probe_sent(std::string_view label) {
  std::lock_guard guard(mutex_);
  auto it = content_.find(label);
  if (it == content_.end()) it = content_.emplace(std::string(label), WebContent{}).first;
  it->second.probe = ++next_probe_;
  it->second.probe_judged = false;
  return it->second.probe;
}

bool WindowRegistry::probe_answered(std::string_view label, std::uint64_t token) {
  std::lock_guard guard(mutex_);
  auto it = content_.find(label);
  // Token 0 is ruled out by itself, since it would equal the field's value when no probe is out.
  if (it == content_.end() || token == 0 || it->second.probe != token) return false;
  it->second.probe = 0;
  // Hands back the old mark and clears it, so only the first answer to a judged probe gives true.
  return std::exchange(it->second.probe_judged, false);
}

bool WindowRegistry::take_hang(std::string_view label, std::uint64_t token) {
  std::lock_guard guard(mutex_);
  auto it = content_.find(label);
  if (it == content_.end() || token == 0 || it->second.hang != token) return false;
  // A second call with the same token now fails.
  it->second.hang = 0;
  return true;
}

}  // namespace detail
}  // namespace shell
