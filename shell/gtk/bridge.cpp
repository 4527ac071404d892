#include "bridge.hpp"

#include <utility>

#include <shell/ipc.hpp>

#include "webkit_owners.hpp"

namespace shell::gtk {

// Generated at build time from js/*.js.
namespace js {
extern const char bridge_page[];
extern const char bridge_isolated[];
extern const char open_links[];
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

  void answer(const std::string& reply_json) {
    if (!reply_) return;
    auto value = Ref<JSCValue>::adopt(jsc_value_new_string(context_.get(), reply_json.c_str()));
    webkit_script_message_reply_return_value(reply_.get(), value.get());
    reply_.reset();
  }

private:
  using MessageReply = Owner<WebKitScriptMessageReply, &webkit_script_message_reply_unref,
                             &webkit_script_message_reply_ref>;
  MessageReply reply_;
  Ref<JSCContext> context_;
};

bool same_origin(const url::Url& a, const url::Url& b) {
  return a.scheme() == b.scheme() && a.host_string() == b.host_string() && a.port() == b.port();
}

}  // namespace

Bridge::Bridge(WebKitWebView* view, BackendHost& host, std::string label, CommittedUrl committed,
               Post post, bool link_script)
    : view_(view),
      manager_(Ref<WebKitUserContentManager>::share(webkit_web_view_get_user_content_manager(view))),
      host_(host),
      label_(std::move(label)),
      committed_(std::move(committed)),
      post_(std::move(post)) {
  WebKitUserContentManager* manager = manager_.get();
  const std::string signal = std::string("script-message-with-reply-received::") + handler_name;
  connection_ = connect<&Bridge::on_message>(manager, signal.c_str(), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler_name,
                                                                         world_name);
  // The isolated side first, so that it is listening when the page side says hello (both
  // orders work: each side greets the other once it starts).
  auto isolated = UserScript::adopt(webkit_user_script_new_for_world(
      js::bridge_isolated, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world_name, nullptr, nullptr));
  webkit_user_content_manager_add_script(manager, isolated.get());
  if (link_script) {
    auto links = UserScript::adopt(webkit_user_script_new_for_world(
        js::open_links, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world_name, nullptr, nullptr));
    webkit_user_content_manager_add_script(manager, links.get());
  }
  auto page = UserScript::adopt(webkit_user_script_new(
      js::bridge_page, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(manager, page.get());
}

Bridge::~Bridge() {
  *alive_ = false;
  connection_.disconnect();
  if (manager_) {
    webkit_user_content_manager_unregister_script_message_handler_in_world(
        manager_.get(), handler_name, world_name);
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
  auto message = decode_ipc_message(raw);
  if (!message) {
    webkit_script_message_reply_return_error_message(reply, message.error().c_str());
    return;
  }
  // The isolated side reports its frame's location; it must be on the origin of the document
  // the shell believes is committed, or the call belongs to a page that is coming or going.
  const auto frame = url::Url::parse(message->frame_url);
  const auto current = committed_ ? committed_() : std::nullopt;
  if (!frame || !current || !same_origin(*frame, *current)) {
    webkit_script_message_reply_return_value(
        reply, Ref<JSCValue>::adopt(jsc_value_new_string(
                   jsc_value_get_context(value),
                   encode_ipc_reply(message->id, false, "the calling page is not the loaded page")
                       .c_str()))
                   .get());
    return;
  }

  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  std::weak_ptr<bool> alive = alive_;
  Post post = post_;
  host_.on_ipc_message(label_, raw, [pending, alive, post](std::string reply_json) {
    // Always answered on the main thread, after the handler has returned.
    post([pending, alive, reply_json = std::move(reply_json)] {
      if (alive.lock()) pending->answer(reply_json);
    });
  });
}

void Bridge::emit(std::string_view channel, const nlohmann::json& payload) {
  const nlohmann::json args = {std::string(channel),
                               payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  const std::string script =
      "__zelhubEmit(..." + args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      world_name, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace shell::gtk
