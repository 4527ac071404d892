// Error values of the shell runtime.
//
// Plain values: copy and move freely on any thread. Every fallible shell request returns
// std::expected<..., shell::Error>; nothing in the shell throws across a handler, a callback or
// a thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace shell {

enum class ErrorCode : std::uint8_t {
  not_found,        // no window, web view or tray icon with that identifier
  not_main_thread,  // a main-thread-only request was made on another thread
  loop_gone,        // the event loop has ended (or never started); nothing can be posted
  failed,           // the platform refused or failed the request
  unsupported,      // the backend does not offer this request
  invalid_argument, // the request's input was rejected before reaching the platform
};

struct Error {
  ErrorCode code = ErrorCode::failed;
  std::string message;

  static Error make(ErrorCode code, std::string message) { return Error{code, std::move(message)}; }
};

// A short English name of the code ("not found", "not on the main thread", ...).
const char* to_string(ErrorCode code) noexcept;

}  // namespace shell
