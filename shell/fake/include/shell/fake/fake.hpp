// shell::fake: an in-memory backend for unit tests of code written against the shell interface.
//
// It records every window, web-view, tray, badge, opener and notification request, lets a test
// fire navigations, page loads, invokes, deep links, menu events and window events, and makes any
// request kind fail on demand. Its "main thread" is the thread that created it (the test's
// thread); work posted from other threads waits in a queue until the test calls drain().
//
// Threads: the recording accessors and fail()/succeed() may be called from any thread (one lock).
// The fire_* functions and drain() belong to the main thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <shell/backend.hpp>
#include <shell/builder.hpp>

namespace shell::fake {

// Request kinds that can be made to fail.
enum class Op {
  init,
  create_window,
  show,
  hide,
  unminimize,
  focus,
  close,
  query,
  url,
  navigate,
  eval,
  reload,
  end_web_process,
  create_tray,
  tray_tooltip,
  tray_title,
  badge,
  open_url,
  notify,
  permission,
  remove_notifications,
  media_prompt,
  post,
};

struct WindowRecord {
  WindowConfig config;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool destroyed = false;
  std::optional<url::Url> committed_url;  // what WebView::url() answers
  // The committed document: every commit starts a new one. Calls fired into the view carry its
  // token, "document-<n>", as a page's bridge does.
  std::uint64_t document = 1;
  std::vector<std::string> navigations;   // requested targets, serialised, in order
  std::vector<std::string> scripts;       // evaluated scripts, in order
  // Events the listeners of the document in the view received, in order:
  // {"channel": name, "payload": value}. An event sent to an earlier document is not among them.
  std::vector<nlohmann::json> events;
  int reloads = 0;
  int ended_processes = 0;  // web processes shell core ended (a hang)
  int probes = 0;           // signs of life shell core asked the web content for
  // The page scripts the window's pages got, as a real backend adds them.
  std::vector<PageScript> page_scripts;
};

struct TrayRecord {
  TrayIconSpec spec;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
};

// The answer to one fired invoke; filled from whichever thread answers it.
class InvokeRecord {
public:
  // Waits up to `timeout` for the answer (draining nothing: drain the fake first if the answer
  // needs the main thread).
  std::optional<InvokeAnswer> wait(std::chrono::milliseconds timeout) const;
  std::optional<InvokeAnswer> answer() const;

  void set(std::string reply_json);
  // The reason the shell gave the bridge for a message that was no call.
  std::optional<std::string> refusal() const;
  void set_refusal(std::string reason);

private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::optional<InvokeAnswer> answer_;
  std::optional<std::string> refusal_;
  int answers_ = 0;

public:
  int answer_count() const;
};

class FakeBackend final
    : public BackendOf<WindowService, TrayService, Notifier, UrlOpener, MediaPrompts> {
public:
  FakeBackend();
  ~FakeBackend() override;

  // ---- failure injection (any thread)
  void fail(Op op, std::string message = "injected failure");
  void succeed(Op op);

  // ---- records (any thread; copies)
  std::vector<std::string> requests() const;  // ordered "kind label/id [detail]" lines
  std::optional<WindowRecord> window(std::string_view label) const;
  std::optional<TrayRecord> tray(std::string_view id) const;
  std::vector<std::optional<std::int64_t>> badge_history() const;
  std::vector<std::string> opened_urls() const;
  std::vector<Notification> notifications() const;
  int notification_removals() const;
  bool quit_requested() const;

  // ---- notification behaviour (any thread)
  enum class Answer { succeed, fail, never };
  void set_notify_answer(Answer answer, std::string error = "notification failed");
  void set_permission_answer(
      std::optional<std::expected<NotificationPermission, std::string>> answer);
  // When true, a request left unanswered keeps its completion alive (a server that never
  // replies) instead of dropping it (a request abandoned without an answer).
  void keep_unanswered(bool keep);

  // ---- main thread queue
  // Runs posted work (including work posted by the work it runs) until the queue is empty;
  // returns how many items ran.
  std::size_t drain();
  std::size_t pending() const;
  // Waits (up to `timeout`) until something is queued, then drains. For work posted by tasks.
  std::size_t drain_for(std::chrono::milliseconds timeout);

  // ---- firing events (main thread)
  // Asks the plug-ins' navigation hooks; true when the navigation would proceed.
  bool fire_navigation(std::string_view label, const url::Url& target,
                       const NavigationInfo& info = {});
  void fire_page_load(std::string_view label, PageLoadPhase phase);
  void fire_load_failed(std::string_view label, const url::Url& target, LoadFailure failure);
  // Asks the download policy about the view's committed document.
  bool fire_download_check(std::string_view label, const url::Url& page);
  // Makes `target` the committed URL of the view (no hooks, no page loads).
  void set_committed_url(std::string_view label, std::optional<url::Url> target);
  // A page call through the bridge from the committed document's own frame, as the page side
  // would send it. The fake reports the calling frame's origin as a platform does; nothing
  // committed, no origin.
  std::shared_ptr<InvokeRecord> fire_invoke(std::string_view label, std::string command,
                                            nlohmann::json args = nlohmann::json::object());
  // The same call from a frame on `frame_origin` ("https://elsewhere.test"), such as another
  // site's frame inside the page.
  std::shared_ptr<InvokeRecord> fire_invoke_from(std::string_view label, std::string frame_origin,
                                                 std::string command,
                                                 nlohmann::json args = nlohmann::json::object());
  // A raw bridge message (for decoding tests), from `frame_origin` or, when absent, the
  // committed document's own frame. A message that is no call gets no answer (what the
  // bridge's own side would get is kept in InvokeRecord::refusal()).
  std::shared_ptr<InvokeRecord> fire_ipc_message(
      std::string_view label, std::string raw,
      std::optional<std::string> frame_origin = std::nullopt);
  void fire_menu_event(std::string_view tray_id, std::string item_id);
  void fire_window_event(std::string_view label, WindowEventKind kind);
  // The user closes the window: close_requested, then destroyed.
  void user_close(std::string_view label);
  void fire_notification_activated(const std::string& tag);
  // The platform hands the application a URL to open, as macOS's "open URL" event does.
  void fire_url_event(std::string_view url);
  // The page in `label` asks for `kinds`, as the engine's capture request does. The result is
  // empty until shell core responds: true allowed, false refused.
  std::shared_ptr<std::optional<bool>> fire_media_request(std::string_view label,
                                                          MediaKinds kinds);
  // The person answers the prompt of `label`.
  void answer_media_prompt(std::string_view label, MediaPromptAnswer answer);
  // The document of `label` that asked has gone.
  void fire_media_withdrawn(std::string_view label);
  // The standard menu's forget item.
  void fire_forget_media_choices();
  // The prompt shown in each window now (its text), and every prompt text shown, in order.
  std::map<std::string, std::string, std::less<>> media_prompts() const;
  std::vector<std::string> media_prompt_history() const;
  // The web content of `label` ended of itself; true when shell core reloaded the page.
  bool fire_web_process_ended(std::string_view label,
                              WebProcessEnd reason = WebProcessEnd::crashed);
  // The engine reports whether the web content of `label` answers.
  void fire_web_process_responsive(std::string_view label, bool responsive);
  // The session asks the application to end, as a signal does ("SIGTERM").
  void fire_quit_signal(std::string_view signal);
  // A person asked `label` to reload (Ctrl+R, F5).
  void fire_reload_request(std::string_view label);
  // The window `label` now is `state` (its size, maximised, zoom), as a toolkit reports it.
  void fire_window_kept(std::string_view label, const KeptWindow& state);

  // When true (the default), the web content answers shell core's probes at once; when false it
  // answers none, as a web process in an endless loop.
  bool answer_probes = true;
  // When true (the default), WebView::navigate() queues the navigation: on drain() the hooks
  // are asked and, when allowed, the URL commits with page loads Started and Finished.
  bool auto_commit = true;
  // What web_content_sandboxed(), desktop_services_available() and website_data_set_aside()
  // report; set before the launch.
  bool sandboxed = true;
  // What launch_activation_token() reports; set before the launch.
  std::string launch_token;
  bool desktop_services = true;
  std::vector<std::string> set_aside;

  // ---- the event loop and the services
  std::expected<void, std::string> init(BackendHost& host) override;
  bool is_main_thread() const noexcept override;
  bool post(std::function<void()> fn) noexcept override;
  void run_loop(std::function<void()> on_ready) override;
  void quit() override;
  void shutdown() override;
  bool web_content_sandboxed() const noexcept override { return sandboxed; }
  std::string launch_activation_token() const override { return launch_token; }
  // Recorded as "activation_token <token>" ("activation_token" alone for none).
  void set_activation_token(std::string token) override;
  bool desktop_services_available() const noexcept override { return desktop_services; }
  std::vector<std::string> website_data_set_aside() const override { return set_aside; }
  Result create_window(const WindowConfig& config) override;
  bool has_window(std::string_view label) const override;
  Result window_op(std::string_view label, WindowOp op) override;
  std::expected<bool, Error> window_query(std::string_view label, WindowQuery query) override;
  std::expected<url::Url, Error> webview_url(std::string_view label) override;
  Result webview_navigate(std::string_view label, const url::Url& target) override;
  Result webview_eval(std::string_view label, std::string_view script) override;
  Result webview_reload(std::string_view label) override;
  // Recorded as "end_web_process <label>"; counted in WindowRecord::ended_processes.
  Result webview_end_web_process(std::string_view label) override;
  Result webview_emit(std::string_view label, std::string_view document, std::string_view channel,
                      const nlohmann::json& payload) override;
  // Not recorded among the requests (they come every few seconds); counted in
  // WindowRecord::probes. Answered at once unless answer_probes is false.
  Result webview_probe(std::string_view label, std::function<void()> answered) override;
  Result create_tray(const TrayIconSpec& spec) override;
  Result tray_set_tooltip(std::string_view id, const std::optional<std::string>& text) override;
  Result tray_set_title(std::string_view id, const std::optional<std::string>& text) override;
  Result set_badge_count(std::optional<std::int64_t> count) override;
  Result open_url(std::string_view target) override;
  void notify(const Notification& notification,
              std::function<void(std::expected<void, std::string>)> done) override;
  void notification_permission(
      bool request,
      std::function<void(std::expected<NotificationPermission, std::string>)> answer) override;
  Result remove_all_notifications() override;
  Result show_media_prompt(std::string_view label, std::string_view text) override;
  void hide_media_prompt(std::string_view label) override;

private:
  std::optional<Error> injected(Op op) const;  // with the lock held
  Result check(Op op, std::string request);
  WindowRecord* live_window(std::string_view label);  // with the lock held

  mutable std::mutex mutex_;
  std::condition_variable queue_cv_;
  std::thread::id main_thread_;
  BackendHost* host_ = nullptr;
  std::map<Op, std::string> failures_;
  std::vector<std::string> requests_;
  std::map<std::string, WindowRecord, std::less<>> windows_;
  std::map<std::string, TrayRecord, std::less<>> trays_;
  std::vector<std::optional<std::int64_t>> badges_;
  std::vector<std::string> opened_;
  std::vector<Notification> notifications_;
  int removals_ = 0;
  Answer notify_answer_ = Answer::succeed;
  std::string notify_error_;
  std::optional<std::expected<NotificationPermission, std::string>> permission_answer_ =
      NotificationPermission::prompt;
  bool keep_unanswered_ = false;
  std::map<std::string, std::string, std::less<>> media_prompts_;
  std::vector<std::string> media_prompt_history_;
  std::vector<std::shared_ptr<void>> unanswered_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  bool gone_ = false;
  std::uint64_t next_call_id_ = 1;
  // A call's message text, with the view's document token.
  std::string call_message(std::string_view label, std::string command, nlohmann::json args);
};

// Runs a Builder on a FakeBackend step by step: the constructor initialises the plug-ins and,
// unless one ended the process, creates the configured windows and runs the setup step, all on
// the calling thread. The test then fires events and drains; finish() (or the destructor) ends
// the application as the event loop's end would.
class Session {
public:
  Session(Builder builder, Context context);
  // On a backend the test has set up (launch_token, sandboxed).
  Session(Builder builder, Context context, std::shared_ptr<FakeBackend> fake);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Error: the application could not be built (what Builder::run would return as an error).
  const std::expected<void, std::string>& launched() const noexcept { return launched_; }
  // A plug-in ended the process during initialisation with this status.
  std::optional<int> ended_early() const noexcept { return ended_early_; }

  FakeBackend& fake() noexcept { return *fake_; }
  App app() const { return app_; }
  // The status of a requested exit, once one has been requested.
  std::optional<int> exit_status() const;
  // Ends the application (once); returns its exit status.
  int finish();

private:
  std::shared_ptr<FakeBackend> fake_;
  App app_;
  std::expected<void, std::string> launched_;
  std::optional<int> ended_early_;
  std::optional<int> finished_;
};

}  // namespace shell::fake
