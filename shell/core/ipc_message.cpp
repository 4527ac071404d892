// Decoding of the bridge's messages and encoding of its replies (shell/ipc.hpp): pure functions,
// compiled alone into the IPC fuzz target.
#include <shell/ipc.hpp>

namespace shell {
namespace {

constexpr std::size_t max_nesting = 64;

// The JSON reader recurses per nesting level when a document is destroyed or copied; refuse deep
// documents before parsing so a page cannot exhaust the stack.
bool nesting_within_limit(std::string_view raw) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : raw) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_nesting) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

}  // namespace

std::expected<IpcMessage, std::string> decode_ipc_message(std::string_view raw) {
  if (raw.size() > max_ipc_message_bytes) return std::unexpected("message too large");
  if (!nesting_within_limit(raw)) return std::unexpected("message nested too deeply");
  nlohmann::json doc = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected("message is not JSON");
  if (!doc.is_object()) return std::unexpected("message is not an object");

  IpcMessage message;
  const auto id = doc.find("id");
  if (id == doc.end() || !id->is_number_integer() ||
      (id->is_number_integer() && !id->is_number_unsigned() && id->get<std::int64_t>() < 0)) {
    return std::unexpected("message has no valid id");
  }
  message.id = id->get<std::uint64_t>();

  const auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string()) return std::unexpected("message has no command");
  message.command = cmd->get<std::string>();
  if (message.command.empty() || message.command.size() > max_command_name_bytes) {
    return std::unexpected("message has no valid command");
  }

  const auto args = doc.find("args");
  if (args != doc.end() && !args->is_null()) {
    if (!args->is_object()) return std::unexpected("arguments are not an object");
    message.args = std::move(*args);
  }

  const auto frame_url = doc.find("frameUrl");
  if (frame_url != doc.end() && !frame_url->is_null()) {
    if (!frame_url->is_string()) return std::unexpected("frame URL is not a string");
    message.frame_url = frame_url->get<std::string>();
  }

  const auto document = doc.find("document");
  if (document != doc.end() && !document->is_null()) {
    if (!document->is_string()) return std::unexpected("document token is not a string");
    message.document = document->get<std::string>();
    if (message.document.size() > max_document_token_bytes) {
      return std::unexpected("document token too long");
    }
  }
  return message;
}

std::string encode_ipc_reply(std::uint64_t id, bool ok, const nlohmann::json& value) {
  nlohmann::json reply = {{"id", id}, {"ok", ok}, {"value", value}};
  // Invalid UTF-8 in a string must not throw: replace it.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace shell
