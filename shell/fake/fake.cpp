/*
 * Runs the shell core without a real desktop. FakeBackend keeps windows and tray icons as plain
 * records, logs requests as text, and lets a caller such as a test make chosen operations fail.
 * The core's calls arrive through the service methods, while the fire_ methods play the platform's
 * part and hand events to the host that init() stored; before that they reach nobody. Posted work
 * waits in one queue until drain() or run_loop() runs it. One mutex guards the records and is
 * released before events go to the host, whose handlers may call back in. Session launches an
 * application over such a backend and ends it.
 */
#include <shell/fake/fake.hpp>

#include <shell/detail/launch.hpp>
#include <shell/origin.hpp>

namespace shell::fake {
namespace {

// The token a page's bridge would report for the view's document.
std::string document_token(std::uint64_t document) {
  // The number is the view's commit counter, which set_committed_url() raises. Once a view has
  // moved from document 3 to 4, webview_emit() drops events still addressed to "document-3".
  return "document-" + std::to_string(document);
}

Error not_found(std::string_view what) {
  return Error::make(ErrorCode::not_found, std::string("no such ") + std::string(what));
}

// These names begin the entries in requests(), such as "hide main" for a window labelled main.
const char* op_name(WindowOp op) {
  switch (op) {
    case WindowOp::show: return "show";
    case WindowOp::hide: return "hide";
    case WindowOp::unminimize: return "unminimize";
    case WindowOp::focus: return "focus";
    case WindowOp::close: return "close";
  }
  // Reached only by a value outside the enumeration. Without a default case, compilers can warn
  // when an operation is added and not handled above.
  return "?";
}

// Gives each window operation its own failure switch, so fail(Op::hide, ...) leaves show and the
// others working.
Op fail_kind(WindowOp op) {
  switch (op) {
    case WindowOp::show: return Op::show;
    case WindowOp::hide: return Op::hide;
    case WindowOp::unminimize: return Op::unminimize;
    case WindowOp::focus: return Op::focus;
    case WindowOp::close: return Op::close;
  }
  return Op::show;
}

}  // namespace

// ---------------------------------------------------------------- InvokeRecord

void InvokeRecord::set(std::string reply_json) {
  // Parsed with exceptions off: malformed text gives a discarded value, which is not an object, so
  // it is counted below but sets no answer.
  auto doc = nlohmann::json::parse(reply_json, nullptr, false);
  std::lock_guard lock(mutex_);
  // Counts every reply, so a call answered twice can be noticed. The first answer stands: after
  // replies with the values 1 and 2, answer() holds 1 and answer_count() is 2.
  ++answers_;
  if (!answer_ && doc.is_object()) {
    // A reply without "ok" counts as a failure, and one without "value" carries null.
    answer_ = InvokeAnswer{doc.value("ok", false), doc.value("value", nlohmann::json())};
  }
  cv_.notify_all();
}

std::optional<std::string> InvokeRecord::refusal() const {
  std::lock_guard lock(mutex_);
  return refusal_;
}

// A refusal counts as a reply too, but leaves answer_ empty; it is read through refusal().
void InvokeRecord::set_refusal(std::string reason) {
  std::lock_guard lock(mutex_);
  ++answers_;
  refusal_ = std::move(reason);
  cv_.notify_all();
}

std::optional<InvokeAnswer> InvokeRecord::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wake-ups and lets an answer that is already there return
  // at once. At the timeout the result is empty.
  cv_.wait_for(lock, timeout, [&] { return answer_.has_value(); });
  return answer_;
}

std::optional<InvokeAnswer> InvokeRecord::answer() const {
  std::lock_guard lock(mutex_);
  return answer_;
}

int InvokeRecord::answer_count() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

// ---------------------------------------------------------------- FakeBackend

FakeBackend::FakeBackend() : main_thread_(std::this_thread::get_id()) {}
FakeBackend::~FakeBackend() = default;

// The failure lasts until succeed() lifts it, and a second call replaces the message. For Op::post
// only its presence matters, as post() has no way to return a message.
void FakeBackend::fail(Op op, std::string message) {
  std::lock_guard lock(mutex_);
  failures_[op] = std::move(message);
}

void FakeBackend::succeed(Op op) {
  std::lock_guard lock(mutex_);
  failures_.erase(op);
}

// Does not lock: the callers hold mutex_ already.
std::optional<Error> FakeBackend::injected(Op op) const {
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return Error::make(ErrorCode::failed, it->second);
}

// The request is logged before the failure is looked up, so requests() also shows the ones that
// failed.
Result FakeBackend::check(Op op, std::string request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  if (auto e = injected(op)) return std::unexpected(*e);
  return {};
}

// Called with mutex_ held, and the pointer is to be used only under that lock. Destroyed windows
// keep their records but count as absent here.
WindowRecord* FakeBackend::live_window(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second.destroyed) return nullptr;
  return &it->second;
}

// Like the other readers below, this returns a copy made under the lock, so the caller can inspect
// it while other threads go on.
std::vector<std::string> FakeBackend::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Unlike live_window(), this also gives the record of a destroyed window, so its last state can
// still be examined.
std::optional<WindowRecord> FakeBackend::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<TrayRecord> FakeBackend::tray(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

// An entry without a value stands for a request that carried no count. Requests that failed are
// not in this list.
std::vector<std::optional<std::int64_t>> FakeBackend::badge_history() const {
  std::lock_guard lock(mutex_);
  return badges_;
}

std::vector<std::string> FakeBackend::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<Notification> FakeBackend::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

int FakeBackend::notification_removals() const {
  std::lock_guard lock(mutex_);
  return removals_;
}

bool FakeBackend::quit_requested() const {
  std::lock_guard lock(mutex_);
  return quit_;
}

// The error text is used only with Answer::fail.
void FakeBackend::set_notify_answer(Answer answer, std::string error) {
  std::lock_guard lock(mutex_);
  notify_answer_ = answer;
  notify_error_ = std::move(error);
}

// Decides what becomes of a callback that gets no answer: kept alive in unanswered_, or destroyed
// once the call is over.
void FakeBackend::keep_unanswered(bool keep) {
  std::lock_guard lock(mutex_);
  keep_unanswered_ = keep;
}

// An empty outer optional means that the question gets no answer; an inner error is passed to the
// callback as such.
void FakeBackend::set_permission_answer(
    std::optional<std::expected<NotificationPermission, std::string>> answer) {
  std::lock_guard lock(mutex_);
  permission_answer_ = std::move(answer);
}

// Runs the queue on the calling thread until it is empty, including work that the closures
// themselves post: two queued closures of which one posts a third give 3. A closure that always
// posts another would keep this from returning.
std::size_t FakeBackend::drain() {
  std::size_t ran = 0;
  for (;;) {
    // Declared inside the loop so that each closure, and whatever it holds, is destroyed before
    // the next one runs and without the lock held.
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    ++ran;
  }
}

std::size_t FakeBackend::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

// Waits only for the first closure and then runs what is there; after a timeout with an empty
// queue it returns 0. The inner block gives up the lock before drain() takes it.
std::size_t FakeBackend::drain_for(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mutex_);
    queue_cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); });
  }
  return drain();
}

// Without a host the navigation counts as refused.
bool FakeBackend::fire_navigation(std::string_view label, const url::Url& target,
                                  const NavigationInfo& info) {
  return host_ != nullptr && host_->on_navigation(label, target, info);
}

void FakeBackend::fire_load_failed(std::string_view label, const url::Url& target,
                                   LoadFailure failure) {
  if (host_ != nullptr) host_->on_load_failed(label, target, failure);
}

// Refused as well while no host is attached.
bool FakeBackend::fire_download_check(std::string_view label, const url::Url& page) {
  return host_ != nullptr && host_->allows_download(label, page);
}

void FakeBackend::fire_page_load(std::string_view label, PageLoadPhase phase) {
  if (host_ != nullptr) host_->on_page_load(label, phase);
}

void FakeBackend::set_committed_url(std::string_view label, std::optional<url::Url> target) {
  std::lock_guard lock(mutex_);
  if (auto* w = live_window(label)) {
    w->committed_url = std::move(target);
    // Each commit makes a new document, even for the same address or for none, so events meant for
    // the page before it no longer arrive.
    ++w->document;
  }
}

// Builds the text a page's bridge would send, with a fresh id for each call. For a window that is
// missing or destroyed, the "document" field is left out.
std::string FakeBackend::call_message(std::string_view label, std::string command,
                                      nlohmann::json args) {
  nlohmann::json message = {
      {"id", next_call_id_++}, {"cmd", std::move(command)}, {"args", std::move(args)}};
  std::lock_guard lock(mutex_);
  if (auto* w = live_window(label)) message["document"] = document_token(w->document);
  return message.dump();
}

// The call comes from the view's own page, whose origin is worked out in fire_ipc_message().
std::shared_ptr<InvokeRecord> FakeBackend::fire_invoke(std::string_view label, std::string command,
                                                       nlohmann::json args) {
  return fire_ipc_message(label, call_message(label, std::move(command), std::move(args)));
}

// The same call, but from a frame whose origin the caller names, as for a frame of another site
// embedded in the page.
std::shared_ptr<InvokeRecord> FakeBackend::fire_invoke_from(std::string_view label,
                                                            std::string frame_origin,
                                                            std::string command,
                                                            nlohmann::json args) {
  return fire_ipc_message(label, call_message(label, std::move(command), std::move(args)),
                          std::move(frame_origin));
}

// The raw text goes to the host unchecked, so malformed messages can be tried too. The record is
// returned at once and may be filled in later; the reply callback shares ownership of it, so a
// late answer still has somewhere to go.
std::shared_ptr<InvokeRecord> FakeBackend::fire_ipc_message(
    std::string_view label, std::string raw, std::optional<std::string> frame_origin) {
  auto record = std::make_shared<InvokeRecord>();
  if (!frame_origin) {
    // This lock ends with the block, before the host is called below.
    std::lock_guard lock(mutex_);
    auto* w = live_window(label);
    // "scheme://host[:port]", as a web engine reports a frame's security origin (also for the
    // asset origin's custom scheme).
    if (w != nullptr && w->committed_url) {
      frame_origin = origin_of(*w->committed_url);
    } else {
      // A missing window, or one that has committed nothing, is reported with an empty origin.
      frame_origin = std::string();
    }
  }
  // With no host the record simply stays unanswered.
  if (host_ != nullptr) {
    host_->on_ipc_message(label, *frame_origin, raw,
                          [record](std::expected<std::string, std::string> answer) {
                            if (answer) {
                              record->set(std::move(*answer));
                            } else {
                              record->set_refusal(std::move(answer.error()));
                            }
                          });
  }
  return record;
}

void FakeBackend::fire_quit_signal(std::string_view signal) {
  if (host_ != nullptr) host_->on_quit_signal(signal);
}

void FakeBackend::fire_reload_request(std::string_view label) {
  if (host_ != nullptr) host_->on_reload_requested(label);
}

void FakeBackend::fire_window_kept(std::string_view label, const KeptWindow& state) {
  if (host_ != nullptr) host_->on_window_kept(label, state);
}

void FakeBackend::fire_menu_event(std::string_view tray_id, std::string item_id) {
  if (host_ != nullptr) host_->on_menu_event(tray_id, MenuEvent{std::move(item_id)});
}

void FakeBackend::fire_window_event(std::string_view label, WindowEventKind kind) {
  // The record is marked before the host hears of it, so has_window() is already false while the
  // handlers run. A second destroyed event for the same window stops here; the other kinds are
  // passed on without looking at the window.
  if (kind == WindowEventKind::destroyed) {
    std::lock_guard lock(mutex_);
    auto* w = live_window(label);
    if (w == nullptr) return;
    w->destroyed = true;
    w->visible = false;
  }
  if (host_ != nullptr) host_->on_window_event(label, WindowEvent{kind});
}

// The destroyed event follows whatever the handlers of close_requested do; they have no way to
// hold it back.
void FakeBackend::user_close(std::string_view label) {
  fire_window_event(label, WindowEventKind::close_requested);
  fire_window_event(label, WindowEventKind::destroyed);
}

void FakeBackend::fire_notification_activated(const std::string& tag) {
  if (host_ != nullptr) host_->on_notification_activated(tag);
}

void FakeBackend::fire_url_event(std::string_view url) {
  if (host_ != nullptr) host_->on_url_event(url);
}

// Tells whether the host reloaded the page during the call, by comparing the view's counter before
// and after. A count going from 2 to 3 gives true; an end the core does not reload leaves it at 3
// and gives false.
bool FakeBackend::fire_web_process_ended(std::string_view label, WebProcessEnd reason) {
  if (host_ == nullptr) return false;
  // Locks only while it reads, because the host takes the same lock through webview_reload()
  // between the two readings.
  const auto reloads = [&] {
    std::lock_guard lock(mutex_);
    auto* w = live_window(label);
    return w != nullptr ? w->reloads : 0;
  };
  const int before = reloads();
  host_->on_web_process_ended(label, reason);
  return reloads() > before;
}

void FakeBackend::fire_web_process_responsive(std::string_view label, bool responsive) {
  if (host_ != nullptr) host_->on_web_process_responsive(label, responsive);
}

// The optional stays empty until the host decides, so waiting can be told from a refusal. The
// callback shares it, which lets the answer come after this returns.
std::shared_ptr<std::optional<bool>> FakeBackend::fire_media_request(std::string_view label,
                                                                     MediaKinds kinds) {
  auto result = std::make_shared<std::optional<bool>>();
  if (host_ != nullptr) {
    host_->on_media_request(label, kinds, [result](bool allowed) { *result = allowed; });
  }
  return result;
}

void FakeBackend::answer_media_prompt(std::string_view label, MediaPromptAnswer answer) {
  {
    std::lock_guard lock(mutex_);
    // Taken down before the host is told, so that a prompt the host puts up in response is not
    // erased along with the old one.
    media_prompts_.erase(std::string(label));
  }
  if (host_ != nullptr) host_->on_media_prompt_answer(label, answer);
}

void FakeBackend::fire_media_withdrawn(std::string_view label) {
  if (host_ != nullptr) host_->on_media_requests_withdrawn(label);
}

void FakeBackend::fire_forget_media_choices() {
  if (host_ != nullptr) host_->forget_media_choices();
}

std::map<std::string, std::string, std::less<>> FakeBackend::media_prompts() const {
  std::lock_guard lock(mutex_);
  return media_prompts_;
}

// Keeps the text of every prompt shown, while media_prompts() has only those still up.
std::vector<std::string> FakeBackend::media_prompt_history() const {
  std::lock_guard lock(mutex_);
  return media_prompt_history_;
}

Result FakeBackend::show_media_prompt(std::string_view label, std::string_view text) {
  std::lock_guard lock(mutex_);
  requests_.push_back("media_prompt " + std::string(label));
  if (live_window(label) == nullptr) return std::unexpected(not_found("window"));
  if (auto e = injected(Op::media_prompt)) return std::unexpected(*e);
  // A window has one prompt at a time; a new one replaces the text.
  media_prompts_[std::string(label)] = std::string(text);
  media_prompt_history_.emplace_back(text);
  return {};
}

// Hiding a prompt that is not up is logged and otherwise does nothing.
void FakeBackend::hide_media_prompt(std::string_view label) {
  std::lock_guard lock(mutex_);
  requests_.push_back("hide_media_prompt " + std::string(label));
  media_prompts_.erase(std::string(label));
}

std::expected<void, std::string> FakeBackend::init(BackendHost& host) {
  std::lock_guard lock(mutex_);
  requests_.push_back("init");
  // A failure leaves the host unset, so the fire_ methods go on reaching nobody.
  if (auto e = injected(Op::init)) return std::unexpected(e->message);
  host_ = &host;
  // The thread that calls init() becomes the main thread, in place of the one that built the
  // backend.
  main_thread_ = std::this_thread::get_id();
  return {};
}

bool FakeBackend::is_main_thread() const noexcept {
  return std::this_thread::get_id() == main_thread_;
}

// Returns false, without queueing the closure, after shutdown() or while a failure is set for
// Op::post.
bool FakeBackend::post(std::function<void()> fn) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (gone_ || failures_.contains(Op::post)) return false;
    queue_.push_back(std::move(fn));
  }
  // Wakes run_loop() or drain_for() after the lock is released, so the woken thread need not wait
  // for it.
  queue_cv_.notify_all();
  return true;
}

// on_ready runs before any queued work. The thread then sleeps between closures until there is
// work or quit() is called.
void FakeBackend::run_loop(std::function<void()> on_ready) {
  on_ready();
  for (;;) {
    // Draining comes before the look at quit_, so work queued ahead of quit() is still run.
    drain();
    std::unique_lock lock(mutex_);
    if (quit_) return;
    queue_cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
    // If quit() came together with new work, the loop goes round once more to run that work and
    // leaves after it.
    if (quit_ && queue_.empty()) return;
  }
}

// Only sets a flag and wakes the loop; the closure running at that moment finishes first.
void FakeBackend::quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    requests_.push_back("quit");
  }
  queue_cv_.notify_all();
}

void FakeBackend::shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock that empties the queue, so post() cannot slip a closure in
    // afterwards.
    gone_ = true;
    dropped.swap(queue_);
    trays_.clear();
    // The windows are marked and not removed, so window() can still show them. No destroyed events
    // are sent for them.
    for (auto& [label, w] : windows_) {
      w.destroyed = true;
      w.visible = false;
    }
  }
  // Dropped outside the lock: the closures may hold handles.
}

Result FakeBackend::create_window(const WindowConfig& config) {
  std::lock_guard lock(mutex_);
  requests_.push_back("create_window " + config.label);
  if (auto e = injected(Op::create_window)) return std::unexpected(*e);
  // Only a live window blocks its label; the record of a destroyed one is overwritten below.
  if (live_window(config.label) != nullptr) {
    return std::unexpected(Error::make(ErrorCode::invalid_argument, "label in use"));
  }
  WindowRecord record;
  record.config = config;
  record.visible = config.visible;
  // A window created hidden does not take the focus, even if its configuration asks for it.
  record.focused = config.focus && config.visible;
  // An address that does not parse does not stop the window from being made; webview_url() then
  // reports that nothing is committed.
  if (auto u = url::Url::parse(config.url)) record.committed_url = std::move(*u);
  // The host is asked while mutex_ is held, so its page_scripts() must not call back into this
  // backend.
  if (host_ != nullptr) record.page_scripts = host_->page_scripts();
  windows_[config.label] = std::move(record);
  return {};
}

bool FakeBackend::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  // live_window() is not const because others change the record through it; here the pointer is
  // only compared.
  return const_cast<FakeBackend*>(this)->live_window(label) != nullptr;
}

void FakeBackend::set_activation_token(std::string token) {
  std::lock_guard lock(mutex_);
  requests_.push_back(token.empty() ? std::string("activation_token")
                                    : "activation_token " + token);
}

// A missing window is reported before an injected failure, so fail() shows its effect only on
// windows that exist.
Result FakeBackend::window_op(std::string_view label, WindowOp op) {
  bool close_now = false;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::string(op_name(op)) + " " + std::string(label));
    auto* w = live_window(label);
    if (w == nullptr) return std::unexpected(not_found("window"));
    if (auto e = injected(fail_kind(op))) return std::unexpected(*e);
    switch (op) {
      case WindowOp::show: w->visible = true; break;
      // Hiding also takes the focus away, whereas showing does not give it back.
      case WindowOp::hide: w->visible = false; w->focused = false; break;
      case WindowOp::unminimize: w->minimized = false; break;
      case WindowOp::focus: w->focused = true; break;
      case WindowOp::close: close_now = true; break;
    }
  }
  // Closing sends events through the host, whose handlers may call this backend, so it waits until
  // the lock is released.
  if (close_now) user_close(label);
  return {};
}

// Queries are not written to requests(), so looking at a window does not disturb a comparison of
// that list.
std::expected<bool, Error> FakeBackend::window_query(std::string_view label, WindowQuery query) {
  std::lock_guard lock(mutex_);
  auto* w = live_window(label);
  if (w == nullptr) return std::unexpected(not_found("window"));
  if (auto e = injected(Op::query)) return std::unexpected(*e);
  return query == WindowQuery::visible ? w->visible : w->minimized;
}

std::expected<url::Url, Error> FakeBackend::webview_url(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto* w = live_window(label);
  if (w == nullptr) return std::unexpected(not_found("web view"));
  if (auto e = injected(Op::url)) return std::unexpected(*e);
  // The view exists but has no page yet, which is a different error from a missing view.
  if (!w->committed_url) {
    return std::unexpected(Error::make(ErrorCode::failed, "nothing committed"));
  }
  return *w->committed_url;
}

// Success means that the request was taken, not that the page has loaded; the rest happens when
// the queue is drained.
Result FakeBackend::webview_navigate(std::string_view label, const url::Url& target) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back("navigate " + std::string(label) + " " + target.href());
    auto* w = live_window(label);
    if (w == nullptr) return std::unexpected(not_found("web view"));
    if (auto e = injected(Op::navigate)) return std::unexpected(*e);
    w->navigations.push_back(target.href());
    // With auto_commit off the page stays where it is, and the caller plays the load step by step
    // with the fire_ methods and set_committed_url().
    if (!auto_commit) return {};
    // Put on the queue directly, because post() would lock mutex_ a second time. The label is
    // copied into a string since the view passed in may not outlive this call.
    queue_.push_back([this, l = std::string(label), target] {
      // A refusal ends it here, with no load events and the old document still in place. Otherwise
      // the started event goes out while the old address is still committed, and the finished one
      // after the new address is.
      if (!fire_navigation(l, target)) return;
      fire_page_load(l, PageLoadPhase::started);
      set_committed_url(l, target);
      fire_page_load(l, PageLoadPhase::finished);
    });
  }
  queue_cv_.notify_all();
  return {};
}

Result FakeBackend::webview_eval(std::string_view label, std::string_view script) {
  std::lock_guard lock(mutex_);
  requests_.push_back("eval " + std::string(label));
  auto* w = live_window(label);
  if (w == nullptr) return std::unexpected(not_found("web view"));
  if (auto e = injected(Op::eval)) return std::unexpected(*e);
  // The script is stored and not run.
  w->scripts.emplace_back(script);
  return {};
}

Result FakeBackend::webview_emit(std::string_view label, std::string_view document,
                                 std::string_view channel, const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  requests_.push_back("emit " + std::string(label) + " " + std::string(channel));
  auto* w = live_window(label);
  if (w == nullptr) return std::unexpected(not_found("web view"));
  // As the page's bridge does: another document's events reach no listener.
  if (document != document_token(w->document)) return {};
  w->events.push_back({{"channel", std::string(channel)}, {"payload", payload}});
  return {};
}

// Only the counter moves: no load events follow and the document stays the same.
Result FakeBackend::webview_reload(std::string_view label) {
  std::lock_guard lock(mutex_);
  requests_.push_back("reload " + std::string(label));
  auto* w = live_window(label);
  if (w == nullptr) return std::unexpected(not_found("web view"));
  if (auto e = injected(Op::reload)) return std::unexpected(*e);
  ++w->reloads;
  return {};
}

// Only counts the request. The host gets no report from here; the core's hang check carries on
// with on_web_process_ended() itself.
Result FakeBackend::webview_end_web_process(std::string_view label) {
  std::lock_guard lock(mutex_);
  requests_.push_back("end_web_process " + std::string(label));
  auto* w = live_window(label);
  if (w == nullptr) return std::unexpected(not_found("web view"));
  if (auto e = injected(Op::end_web_process)) return std::unexpected(*e);
  ++w->ended_processes;
  return {};
}

// With answer_probes off the probe is counted and accepted but its callback is dropped, which to
// the core looks like a page that has stopped answering.
Result FakeBackend::webview_probe(std::string_view label, std::function<void()> answered) {
  {
    std::lock_guard lock(mutex_);
    auto* w = live_window(label);
    if (w == nullptr) return std::unexpected(not_found("web view"));
    ++w->probes;
    if (!answer_probes) return {};
  }
  // Answered within the call itself but after the lock is released, because the callback leads
  // back into the core.
  if (answered) answered();
  return {};
}

Result FakeBackend::create_tray(const TrayIconSpec& spec) {
  std::lock_guard lock(mutex_);
  requests_.push_back("create_tray " + spec.id);
  if (auto e = injected(Op::create_tray)) return std::unexpected(*e);
  // A second tray icon with the same id replaces the first.
  trays_[spec.id] = TrayRecord{spec, spec.tooltip, spec.title};
  return {};
}

Result FakeBackend::tray_set_tooltip(std::string_view id, const std::optional<std::string>& text) {
  std::lock_guard lock(mutex_);
  requests_.push_back("tray_tooltip " + std::string(id) + " " + text.value_or("<none>"));
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::unexpected(not_found("tray icon"));
  if (auto e = injected(Op::tray_tooltip)) return std::unexpected(*e);
  it->second.tooltip = text;
  return {};
}

Result FakeBackend::tray_set_title(std::string_view id, const std::optional<std::string>& text) {
  std::lock_guard lock(mutex_);
  requests_.push_back("tray_title " + std::string(id) + " " + text.value_or("<none>"));
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::unexpected(not_found("tray icon"));
  if (auto e = injected(Op::tray_title)) return std::unexpected(*e);
  it->second.title = text;
  return {};
}

Result FakeBackend::set_badge_count(std::optional<std::int64_t> count) {
  std::lock_guard lock(mutex_);
  requests_.push_back("badge " + (count ? std::to_string(*count) : std::string("<none>")));
  if (auto e = injected(Op::badge)) return std::unexpected(*e);
  // Reached only by requests that succeed; failed ones appear in requests() alone.
  badges_.push_back(count);
  return {};
}

Result FakeBackend::open_url(std::string_view target) {
  std::lock_guard lock(mutex_);
  requests_.push_back("open_url " + std::string(target));
  if (auto e = injected(Op::open_url)) return std::unexpected(*e);
  opened_.emplace_back(target);
  return {};
}

// There are three ways out: an injected failure, where the notification is not stored; the set
// answer, success or error, where it is; or no answer at all.
void FakeBackend::notify(const Notification& notification,
                         std::function<void(std::expected<void, std::string>)> done) {
  std::optional<std::expected<void, std::string>> outcome;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back("notify " + notification.tag);
    if (auto e = injected(Op::notify)) {
      outcome = std::unexpected(e->message);
    } else {
      notifications_.push_back(notification);
      if (notify_answer_ == Answer::succeed) outcome = std::expected<void, std::string>();
      if (notify_answer_ == Answer::fail) outcome = std::unexpected(notify_error_);
    }
    if (!outcome && keep_unanswered_) {
      // The callbacks kept here and in notification_permission() differ in type, so each goes into
      // the shared list behind a pointer of its own.
      unanswered_.push_back(std::make_shared<decltype(done)>(std::move(done)));
    }
  }
  // The callback was moved away only if there was no outcome, so it is still whole here. It runs
  // without the lock, since it may call back in.
  if (outcome && done) done(*outcome);
}

// Works like notify(). Whether permission was requested or only queried changes the log entry, not
// the answer.
void FakeBackend::notification_permission(
    bool request, std::function<void(std::expected<NotificationPermission, std::string>)> answer) {
  std::optional<std::expected<NotificationPermission, std::string>> outcome;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::string("permission ") + (request ? "request" : "query"));
    if (auto e = injected(Op::permission)) {
      outcome = std::unexpected(e->message);
    } else {
      outcome = permission_answer_;
    }
    if (!outcome && keep_unanswered_) {
      unanswered_.push_back(std::make_shared<decltype(answer)>(std::move(answer)));
    }
  }
  if (outcome && answer) answer(*outcome);
}

Result FakeBackend::remove_all_notifications() {
  std::lock_guard lock(mutex_);
  requests_.push_back("remove_notifications");
  if (auto e = injected(Op::remove_notifications)) return std::unexpected(*e);
  // Counts the removals that succeeded, even when there was nothing to remove.
  ++removals_;
  notifications_.clear();
  return {};
}

// ---------------------------------------------------------------- Session

Session::Session(Builder builder, Context context)
    : Session(std::move(builder), std::move(context), std::make_shared<FakeBackend>()) {}

Session::Session(Builder builder, Context context, std::shared_ptr<FakeBackend> fake)
    : fake_(std::move(fake)) {
  // The backend is shared with the launched application, so it can still be examined through the
  // session while the application uses it.
  auto launched = detail::launch(builder, std::move(context), fake_);
  if (!launched) {
    launched_ = std::unexpected(launched.error());
    // With the status set, finish() returns it and does not touch app_, which stays empty after a
    // failed launch.
    finished_ = 101;
    return;
  }
  app_ = launched->app;
  // The application ended during its launch, so it is not started, and finish() returns the status
  // it ended with.
  if (launched->ended_with) {
    ended_early_ = launched->ended_with;
    finished_ = *launched->ended_with;
    return;
  }
  detail::start(app_);
}

// Ends an application that the caller did not finish; after an explicit finish() this does
// nothing.
Session::~Session() { finish(); }

std::optional<int> Session::exit_status() const {
  // Without an application only the stored status of the failed launch is left to report.
  if (!app_) return finished_;
  return detail::requested_exit_status(app_);
}

int Session::finish() {
  // The status is stored, so the application is finished at most once and later calls give the
  // same number.
  if (!finished_) finished_ = detail::finish(app_);
  return *finished_;
}

}  // namespace shell::fake
