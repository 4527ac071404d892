// The IPC door: where every backend hands the shell core a bridge message.
#include <shell/ipc.hpp>

#include <shell/log.hpp>
#include <shell/origin.hpp>

#include "app_state.hpp"
#include "text.hpp"

namespace shell {
namespace detail {

// The IPC door: every backend hands each bridge message here. The calling document is read once
// (the committed URL and its origin), the calling frame is held against it once, and both then
// travel with the call: the permission check and the handlers read them from the Invoke.
void AppState::on_ipc_message(std::string_view label, std::optional<std::string_view> frame_origin,
                              std::string_view message_text, IpcReply reply) {
  auto message = decode_ipc_message(message_text);
  if (!message) {
    // Without a readable id the page cannot be answered; only the bridge learns why.
    log(LogLevel::debug, "shell::ipc", text::cat("malformed message: ", message.error()));
    reply(std::unexpected(std::move(message.error())));
    return;
  }
  const std::uint64_t id = message->id;
  // The calling frame must be on the origin of the document the shell believes is committed,
  // or the call belongs to another site's frame, or to a page that is coming or going.
  auto windows = offered<WindowService>();
  auto committed = windows ? (*windows)->webview_url(label)
                           : std::expected<url::Url, Error>(std::unexpected(windows.error()));
  const auto frame = url::Url::parse(frame_origin ? *frame_origin : message->frame_url);
  std::string origin = committed ? origin_of(*committed) : std::string();
  if (!committed || !frame || origin_of(*frame) != origin) {
    reply(encode_ipc_reply(id, false, "the calling page is not the loaded page"));
    return;
  }
  Invoke invoke;
  invoke.command = std::move(message->command);
  invoke.args = std::move(message->args);
  invoke.app = app();
  invoke.window = Window(weak_from_this(), std::string(label));
  invoke.webview = WebView(weak_from_this(), std::string(label));
  invoke.url = std::move(*committed);
  invoke.origin = std::move(origin);
  invoke.document = std::move(message->document);
  invoke.responder = Responder([id, reply = std::move(reply)](InvokeAnswer answer) {
    reply(encode_ipc_reply(id, answer.ok, answer.value));
  });
  dispatch_invoke(std::move(invoke));
}

void AppState::dispatch_invoke(Invoke invoke) {
  if (!parts.permission_check) {
    invoke.responder.reject("command not allowed");
    return;
  }
  if (auto allowed = parts.permission_check(invoke, ctx.security.grant_table); !allowed) {
    invoke.responder.reject(allowed.error());
    return;
  }
  constexpr std::string_view prefix = "plugin:";
  if (invoke.command.starts_with(prefix)) {
    const std::string_view rest = std::string_view(invoke.command).substr(prefix.size());
    const auto bar = rest.find('|');
    if (bar != std::string_view::npos) {
      const std::string_view name = rest.substr(0, bar);
      for (auto& plugin : parts.plugins) {
        if (plugin.name == name && plugin.on_invoke) {
          Invoke call = invoke;
          call.command = std::string(rest.substr(bar + 1));
          if (plugin.on_invoke(call)) return;
          break;
        }
      }
    }
  } else if (parts.invoke_handler && parts.invoke_handler(invoke)) {
    return;
  }
  invoke.responder.reject(text::cat("Command ", invoke.command, " not found"));
}

}  // namespace detail
}  // namespace shell
