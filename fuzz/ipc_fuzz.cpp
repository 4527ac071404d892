// libFuzzer target for the bridge's message decoder (what a page sends the native side).
// Decoding never fails loudly; a decoded message keeps to the limits, and its reply is JSON that
// reads back with the same id and value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "shell/ipc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = shell::decode_ipc_message(text);
  if (!message) {
    fuzz::check(!message.error().empty(), "a refused message says why", text);
    return 0;
  }
  fuzz::check(text.size() <= shell::max_ipc_message_bytes, "a decoded message is within the limit",
              text);
  fuzz::check(!message->command.empty() && message->command.size() <= shell::max_command_name_bytes,
              "a decoded command name is within the limit", text);
  fuzz::check(message->args.is_object(), "decoded arguments are an object", text);
  fuzz::check(message->document.size() <= shell::max_document_token_bytes,
              "a decoded document token is within the limit", text);
  const std::string reply = shell::encode_ipc_reply(message->id, true, message->args);
  auto back = nlohmann::json::parse(reply, nullptr, /*allow_exceptions=*/false);
  fuzz::check(back.is_object(), "a reply is a JSON object", text);
  fuzz::check(back["id"] == message->id, "a reply keeps the id", text);
  fuzz::check(back["ok"] == true && back["value"] == message->args, "a reply keeps the value",
              text);
  return 0;
}
