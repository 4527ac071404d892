// Decoding of the messages the page side of the IPC bridge sends.
//
// Every message is untrusted: decoding is total (never throws, never crashes) and typed. Pure
// functions: any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

// {"id": <unsigned integer>, "cmd": <string>, "args": <object, optional>,
//  "frameUrl": <string, optional>, "document": <string, optional>}
struct IpcMessage {
  std::uint64_t id = 0;
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::string frame_url;  // what the bridge's isolated side reports as the frame's location
  // The calling document's token, which the bridge's isolated side of that document makes and
  // reports; events sent with it reach that document only. Empty when none is reported.
  std::string document;
};

// Limits that keep a hostile page from making the native side work hard.
inline constexpr std::size_t max_ipc_message_bytes = 1u << 20;
inline constexpr std::size_t max_command_name_bytes = 256;
inline constexpr std::size_t max_document_token_bytes = 64;

std::expected<IpcMessage, std::string> decode_ipc_message(std::string_view raw);

// The reply the page side receives: {"id": id, "ok": bool, "value": answer}.
std::string encode_ipc_reply(std::uint64_t id, bool ok, const nlohmann::json& value);

}  // namespace shell
