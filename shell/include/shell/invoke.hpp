// The invoke model: one page-to-native call, its typed argument decoding and its one answer.
//
// Threads: the shell calls the invoke handler on the main thread. A Responder may be copied
// into tasks and answered from any thread, exactly once (later answers are ignored and return
// false). The answer reaches the page through the main thread; when the page or its view is
// gone by then, the answer is dropped harmlessly. If every copy of a Responder is destroyed
// without an answer, the shell rejects the call with "command produced no answer".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <url/url.hpp>

#include <shell/handles.hpp>

namespace shell {

// Either a JSON value (success) or a JSON string message (rejection).
struct InvokeAnswer {
  bool ok = true;
  nlohmann::json value;
};

class Responder {
public:
  using Sink = std::function<void(InvokeAnswer)>;

  Responder() = default;  // an inert responder: every answer is dropped
  explicit Responder(Sink sink);

  // Answer with a JSON value (null for commands that return nothing).
  bool resolve(nlohmann::json value) const;
  // Reject with a short message; the page's promise rejects with this string.
  bool reject(std::string message) const;
  bool answered() const noexcept;

private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string command;  // matched exactly by the handler
  nlohmann::json args;  // always a JSON object (an absent argument object reads as {})
  App app;
  Window window;    // the calling window
  WebView webview;  // the calling web view
  // The calling document, read once where the call came in: the committed top-level URL of the
  // calling web view, and its origin (shell/origin.hpp), on which the calling frame was found.
  // Trust decisions read these and never ask the web view again. The shell dispatches no call
  // whose document it could not read; a call made by hand may leave them empty.
  std::optional<url::Url> url;
  std::string origin;
  // The calling document (the bridge's token for it): events sent with WebView::emit(document,
  // ...) reach that document and never one that replaced it in the view. Empty when the
  // platform gives none; such events reach nothing.
  std::string document;
  Responder responder;

  // Typed argument decoding. On failure the error is the bridge's argument error text, which
  // the caller answers with responder.reject(...) before doing anything else.
  std::expected<std::uint32_t, std::string> arg_u32(std::string_view key) const;
  std::expected<std::int64_t, std::string> arg_i64(std::string_view key) const;
  std::expected<bool, std::string> arg_bool(std::string_view key) const;
  std::expected<std::string, std::string> arg_string(std::string_view key) const;
  std::expected<nlohmann::json, std::string> arg_json(std::string_view key) const;
  // Optional arguments: absent or null is nothing; another type is the argument error.
  const nlohmann::json* optional_arg(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
  std::expected<std::optional<bool>, std::string> optional_bool(std::string_view key) const;
  // The bridge's argument error text for `key`:
  // "invalid argument `<key>` of command `<command>`: <reason>".
  std::string arg_error(std::string_view key, std::string_view reason) const;
};

// The program's command handler: true when it handled (and will answer) the call; false lets
// the shell try the plug-ins' commands and otherwise reject the call itself.
using InvokeHandler = std::function<bool(Invoke&)>;

// The permission gate every invoke passes before any handler. Gets the call and the grant table
// (Context::security.grant_table); an error rejects the call with that message.
using PermissionCheck =
    std::function<std::expected<void, std::string>(const Invoke&, const GrantTable& grants)>;

}  // namespace shell
