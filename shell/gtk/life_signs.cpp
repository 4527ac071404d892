#include "life_signs.hpp"

#include <map>
#include <utility>

namespace shell::gtk {

struct LifeSignsState {
  WebKitWebView* view = nullptr;
  std::map<std::uint64_t, std::function<void()>> out;  // probes sent, not yet answered
  std::uint64_t next = 0;
  int dialogs_run = 0;         // shell-run dialogs open for the page (print)
  bool script_dialog = false;  // a script dialog was shown and no probe was answered since

  bool waits_on_person() const { return dialogs_run > 0 || script_dialog; }

  // Answers every probe out. The callbacks run after the map is emptied: one may probe again.
  void answer_all() {
    auto answered = std::exchange(out, {});
    for (auto& [id, fn] : answered) {
      if (fn) fn();
    }
  }
};

namespace {

struct Reply {
  std::weak_ptr<LifeSignsState> state;
  std::uint64_t id = 0;
};

void on_reply(GObject* source, GAsyncResult* result, std::unique_ptr<Reply> reply) {
  // An error is an answer too: the process ran far enough to report it (a page between two
  // documents, a process that was replaced), or it ended, which the engine reports apart.
  GError* error = nullptr;
  if (JSCValue* value =
          webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
    g_object_unref(value);
  }
  if (error != nullptr) g_error_free(error);
  auto state = reply->state.lock();
  if (!state) return;
  state->script_dialog = false;
  auto it = state->out.find(reply->id);
  if (it == state->out.end()) return;  // answered already, while the page waited on a person
  auto answered = std::move(it->second);
  state->out.erase(it);
  if (answered) answered();
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer data) {
  auto& state = **static_cast<std::shared_ptr<LifeSignsState>*>(data);
  state.script_dialog = true;
  state.answer_all();
  return FALSE;  // the engine's own dialog
}

}  // namespace

LifeSigns::LifeSigns(WebKitWebView* view) : state_(std::make_shared<LifeSignsState>()) {
  state_->view = view;
  connections_.push_back(connect<&on_script_dialog>(view, "script-dialog", &state_));
}

LifeSigns::~LifeSigns() = default;

void LifeSigns::probe(std::function<void()> answered) {
  auto& state = *state_;
  const std::uint64_t id = ++state.next;
  if (state.waits_on_person()) {
    // Still sent: its reply says that a script dialog has been answered.
    if (answered) answered();
  } else {
    state.out.emplace(id, std::move(answered));
  }
  constexpr char script[] = "0";
  webkit_web_view_evaluate_javascript(
      state.view, script, static_cast<gssize>(sizeof(script) - 1), nullptr, nullptr, nullptr,
      owning_reply<Reply, &on_reply>, std::make_unique<Reply>(Reply{state_, id}).release());
}

LifeSigns::PersonWaits::PersonWaits(LifeSigns& signs) : state_(signs.state_) {
  ++signs.state_->dialogs_run;
  signs.state_->answer_all();
}

LifeSigns::PersonWaits::~PersonWaits() {
  if (auto state = state_.lock()) --state->dialogs_run;
}

}  // namespace shell::gtk
