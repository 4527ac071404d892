// The IPC bridge of one web view: the page's invoke() and event channels, and the opener's
// link script when the opener asks for it.
//
// The privileged side is a script message handler with reply that exists only in an isolated
// script world injected into the top frame; the page reaches it through DOM events (see
// shell/js/bridge_page.js and bridge_isolated.js, embedded at build time). Every message is
// untrusted: the bridge hands each call's text to shell core, which decodes it, refuses a call
// whose frame is not on the origin of the committed document (the isolated side reports its
// frame's location in the message) and dispatches it; a payload that is not a well-formed call is
// rejected with a message to the isolated side.
// Calls come one per message, answered through the message's reply, or as a batch of several
// (["<session>", [id, "<message>"], ...]) whose message is acknowledged at once; each batched
// call's answer goes to the isolated world of that session as soon as it is ready, the answers
// of one turn of the main loop together.
//
// Threads: construct, destroy and emit on the main thread. Replies may be produced on any thread;
// one given while shell core is still handling its message goes out as soon as shell core has
// returned, later ones are posted to the main thread; all are dropped harmlessly once the bridge
// is gone.
// Ownership: the window owns its Bridge; the Bridge keeps a reference to the content manager.
#pragma once

#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <shell/backend.hpp>

#include "gobject.hpp"

namespace shell::gtk {

class Bridge {
public:
  using Post = std::function<bool(std::function<void()>)>;

  // Installs the scripts and the handler on `view` before it loads anything: each half of the
  // bridge followed by the services' page scripts of its world (BackendHost::page_scripts).
  Bridge(WebKitWebView* view, BackendHost& host, std::string label, Post post);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Sends `payload` to the page's listeners of `channel` if the document is still `document`
  // (the token its isolated side sends with its calls); no answer is awaited.
  void emit(std::string_view document, std::string_view channel, const nlohmann::json& payload);

private:
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) noexcept;
  using Answer = std::function<void(std::expected<std::string, std::string>)>;
  void handle(JSCValue* value, WebKitScriptMessageReply* reply);
  void handle_batch(std::string_view raw, JSCContext* context, WebKitScriptMessageReply* reply);
  // Routes one call's message to the shell. `done` gets the reply text, or the reason the
  // message is no call; on the main thread, after the handler has returned.
  void dispatch(std::string_view raw, Answer done);
  void queue_answer(const std::string& session, std::string reply_json);
  void flush_answers();

  WebKitWebView* view_;  // owned by the window, which outlives this bridge
  Ref<WebKitUserContentManager> manager_;
  BackendHost& host_;
  std::string label_;
  Post post_;
  // The isolated world's name, the message handler's name and the isolated side's functions,
  // from the program's identity.
  std::string world_name_;
  std::string handler_name_;
  std::string answer_function_;
  std::string emit_function_;
  // Answers to batched calls not yet delivered, per session of the isolated side: the text of a
  // JSON array being built. Delivered together, one script per turn of the main loop.
  std::map<std::string, std::string> answers_;
  bool flush_posted_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Connection connection_;  // after manager_: disconnected first
};

}  // namespace shell::gtk
