#include "bridge.hpp"

#include <expected>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <shell/ipc.hpp>

#include "webkit_owners.hpp"

namespace shell::gtk {

// Generated at build time from shell/js/*.js.
namespace js {
extern const char bridge_page[];
extern const char bridge_isolated[];
}  // namespace js

namespace {

// Holds one reply of WebKit's until it is answered on the main thread. WebKit's reply objects
// belong to the main thread: one dropped elsewhere (the loop is gone) is leaked, not released.
class PendingReply {
public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(MessageReply::share(reply)), context_(Ref<JSCContext>::share(context)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (g_main_context_is_owner(g_main_context_default())) return;
    (void)reply_.release();
    (void)context_.release();
  }

  // The page's reply, or the reason a message was no call (an error for the isolated side).
  void answer(const std::expected<std::string, std::string>& answer) {
    if (!reply_) return;
    if (answer) {
      auto value = Ref<JSCValue>::adopt(jsc_value_new_string(context_.get(), answer->c_str()));
      webkit_script_message_reply_return_value(reply_.get(), value.get());
    } else {
      webkit_script_message_reply_return_error_message(reply_.get(), answer.error().c_str());
    }
    reply_.reset();
  }

private:
  using MessageReply = Owner<WebKitScriptMessageReply, &webkit_script_message_reply_unref,
                             &webkit_script_message_reply_ref>;
  MessageReply reply_;
  Ref<JSCContext> context_;
};

// Reads a batch of calls: ["<session>", [id, "<message>"], ...], where each message is one
// call's text as a single message carries it and the session is the isolated side's token for
// its answers. Streams through the text without building a document, so no shape but this one
// costs more than a glance; the calls are read only when the whole batch is well formed.
class BatchReader final : public nlohmann::json_sax<nlohmann::json> {
public:
  struct Call {
    std::uint64_t id;
    std::string message;
  };
  std::string session;
  std::vector<Call> calls;

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t value) override {
    if (state_ != State::call_id) return false;
    calls.push_back({value, {}});
    state_ = State::call_message;
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool string(string_t& value) override {
    if (state_ == State::session) {
      if (value.empty() || value.size() > 64) return false;
      session = std::move(value);
      state_ = State::calls;
      return true;
    }
    if (state_ != State::call_message) return false;
    calls.back().message = std::move(value);
    state_ = State::call_end;
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return false; }
  bool key(string_t&) override { return false; }
  bool end_object() override { return false; }
  bool start_array(std::size_t) override {
    if (state_ == State::start) {
      state_ = State::session;
      return true;
    }
    if (state_ != State::calls) return false;
    state_ = State::call_id;
    return true;
  }
  bool end_array() override {
    if (state_ == State::call_end) {
      state_ = State::calls;
      return true;
    }
    if (state_ != State::calls || calls.empty()) return false;
    state_ = State::done;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
  bool complete() const { return state_ == State::done; }

private:
  enum class State { start, session, calls, call_id, call_message, call_end, done };
  State state_ = State::start;
};

}  // namespace

Bridge::Bridge(WebKitWebView* view, BackendHost& host, std::string label, Post post)
    : view_(view),
      manager_(
          Ref<WebKitUserContentManager>::share(webkit_web_view_get_user_content_manager(view))),
      host_(host),
      label_(std::move(label)),
      post_(std::move(post)) {
  const Identity& identity = host.context().identity;
  world_name_ = bridge_world(identity);
  handler_name_ = identity.bridge_name;
  answer_function_ = "__" + identity.bridge_name + "Answer";
  emit_function_ = "__" + identity.bridge_name + "Emit";
  const char* world_name = world_name_.c_str();
  WebKitUserContentManager* manager = manager_.get();
  const std::string signal = "script-message-with-reply-received::" + handler_name_;
  connection_ = connect<&Bridge::on_message>(manager, signal.c_str(), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      manager, handler_name_.c_str(), world_name);
  // The isolated side first, so that it is listening when the page side says hello (both
  // orders work: each side greets the other once it starts).
  // This side reads batches of calls: the isolated side may send them.
  const std::string isolated_source = with_bridge_names(
      std::string("globalThis.__$bridgeName$Batches = true;\n") + js::bridge_isolated, identity);
  auto isolated = UserScript::adopt(webkit_user_script_new_for_world(
      isolated_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world_name, nullptr, nullptr));
  webkit_user_content_manager_add_script(manager, isolated.get());
  // Every page script names the bridge's globals through placeholders, filled in here.
  const auto& services = host.page_scripts();
  const auto add = [&](PageScript::World world) {
    for (const PageScript& script : services) {
      if (script.world != world) continue;
      const std::string text = with_bridge_names(script.source, identity);
      const char* source = text.c_str();
      auto user = UserScript::adopt(
          world == PageScript::World::bridge
              ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                 world_name, nullptr, nullptr)
              : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                       nullptr));
      webkit_user_content_manager_add_script(manager, user.get());
    }
  };
  add(PageScript::World::bridge);
  const std::string page_source = with_bridge_names(js::bridge_page, identity);
  auto page = UserScript::adopt(
      webkit_user_script_new(page_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(manager, page.get());
  // The services' page-world scripts use the page half's global.
  add(PageScript::World::page);
}

Bridge::~Bridge() {
  *alive_ = false;
  connection_.disconnect();
  if (manager_) {
    webkit_user_content_manager_unregister_script_message_handler_in_world(
        manager_.get(), handler_name_.c_str(), world_name_.c_str());
  }
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) noexcept {
  try {
    static_cast<Bridge*>(data)->handle(value, reply);
  } catch (...) {
    webkit_script_message_reply_return_error_message(reply, "internal error");
  }
  return TRUE;
}

void Bridge::handle(JSCValue* value, WebKitScriptMessageReply* reply) {
  if (value == nullptr || !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "message is not text");
    return;
  }
  Owned<char> text(jsc_value_to_string(value));
  const std::string_view raw = text.get() != nullptr ? std::string_view(text.get()) : "";
  if (raw.starts_with('[')) {
    handle_batch(raw, jsc_value_get_context(value), reply);
    return;
  }
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  std::weak_ptr<bool> alive = alive_;
  dispatch(raw, [pending, alive](std::expected<std::string, std::string> answer) {
    if (alive.lock()) pending->answer(answer);
  });
}

void Bridge::handle_batch(std::string_view raw, JSCContext* context,
                          WebKitScriptMessageReply* reply) {
  BatchReader batch;
  if (raw.size() > max_ipc_message_bytes) {
    webkit_script_message_reply_return_error_message(reply, "message too large");
    return;
  }
  if (!nlohmann::json::sax_parse(raw, &batch) || !batch.complete()) {
    webkit_script_message_reply_return_error_message(reply, "batch is malformed");
    return;
  }
  // The batch itself is acknowledged at once; each call's answer follows on its own.
  webkit_script_message_reply_return_value(reply,
                                           Ref<JSCValue>::adopt(jsc_value_new_null(context)).get());
  for (auto& call : batch.calls) {
    std::weak_ptr<bool> alive = alive_;
    dispatch(call.message, [this, alive, session = batch.session,
                            id = call.id](std::expected<std::string, std::string> answer) {
      if (!alive.lock()) return;
      queue_answer(session,
                   answer ? std::move(*answer) : encode_ipc_reply(id, false, answer.error()));
    });
  }
}

void Bridge::dispatch(std::string_view raw, Answer done) {
  // An answer given before the shell has returned from the message (a command answered at once)
  // waits here and goes out as soon as it has returned, on this turn of the main loop; a later
  // one, from any thread, is posted to the main thread.
  struct Slot {
    std::mutex mutex;
    bool handling = true;
    std::optional<std::expected<std::string, std::string>> early;
  };
  auto slot = std::make_shared<Slot>();
  auto shared_done = std::make_shared<Answer>(std::move(done));
  // WebKitGTK does not say which frame sent a message: the isolated side reports its frame's
  // location in each call, and shell core holds it against the committed document.
  host_.on_ipc_message(
      label_, std::nullopt, raw,
      [slot, shared_done, post = post_](std::expected<std::string, std::string> answer) {
        {
          const std::lock_guard lock(slot->mutex);
          if (slot->handling) {
            slot->early = std::move(answer);
            return;
          }
        }
        post([shared_done, answer = std::move(answer)]() mutable {
          (*shared_done)(std::move(answer));
        });
      });
  std::optional<std::expected<std::string, std::string>> early;
  {
    const std::lock_guard lock(slot->mutex);
    slot->handling = false;
    early = std::move(slot->early);
  }
  if (early) (*shared_done)(std::move(*early));
}

void Bridge::queue_answer(const std::string& session, std::string reply_json) {
  auto& replies = answers_[session];
  replies += replies.empty() ? "[" : ",";
  replies += reply_json;
  if (flush_posted_) return;
  std::weak_ptr<bool> alive = alive_;
  flush_posted_ = post_([this, alive] {
    if (alive.lock()) flush_answers();
  });
  // Without a loop to flush on, the answers cannot reach the page anyway.
}

void Bridge::flush_answers() {
  flush_posted_ = false;
  std::string script;
  for (auto& [session, replies] : answers_) {
    replies += ']';
    script +=
        answer_function_ + "(" + nlohmann::json(session).dump() + "," +
        nlohmann::json(replies).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
        ");";
  }
  answers_.clear();
  if (script.empty()) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      world_name_.c_str(), nullptr, nullptr, nullptr, nullptr);
}

void Bridge::emit(std::string_view document, std::string_view channel,
                  const nlohmann::json& payload) {
  // The isolated side compares the token with its own: the script may reach a document that
  // replaced the caller's after it was sent.
  const nlohmann::json args = {
      std::string(document), std::string(channel),
      payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  const std::string script = emit_function_ + "(..." +
                             args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                             ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      world_name_.c_str(), nullptr, nullptr, nullptr, nullptr);
}

}  // namespace shell::gtk
