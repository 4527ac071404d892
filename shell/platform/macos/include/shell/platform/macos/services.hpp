// The per-user services of macOS that the platform layer's macOS source (shell/platform/src/
// macos.cpp) builds on: the log folder, the single-instance socket's peer check, the atomic
// exchange of an installed bundle, and running the installer with administrator rights.
//
// A plain-data seam like the backend's glue (shell/macos): only this header, objc.hpp and the
// freestanding part of the standard library, so services.cpp compiles for macOS without an SDK
// (the darwin job) and runs here against a stand-in Objective-C runtime (tests/macos).
//
// Threads: any thread. Nothing here keeps state.
#pragma once

#include <cstddef>

namespace shell::platform::macos {

// A view of bytes owned by the caller; not NUL-terminated.
struct Text {
  const char* data = nullptr;
  std::size_t size = 0;
};

// "<home>/Library/Logs/<identifier>/" into `out`; false when either part is empty, the
// identifier holds a '/' or is "." or "..", or the result does not fit.
bool log_folder(Text home, Text identifier, char* out, std::size_t capacity, std::size_t& length);
// Whether the peer of a connected local socket runs as this process's effective user
// (getpeereid), for the single-instance socket in the per-user temporary folder.
bool peer_is_current_user(int socket);
// Exchanges two paths on one volume atomically (renamex_np with RENAME_SWAP): either both
// names point where they did or both are swapped.
bool exchange_paths(Text first, Text second);
// The AppleScript that runs `program` with `args` with administrator privileges, its standard
// input read from the file `input` when that is not empty: each word single-quoted for the
// shell, the command then escaped as an AppleScript string. False when it does not fit or a word
// holds a NUL.
bool administrator_script(Text program, const Text* args, std::size_t arg_count, Text input,
                          char* out, std::size_t capacity, std::size_t& length);
// Runs that script through NSAppleScript, which shows the system's authorization prompt;
// false when the user refuses or the command fails.
bool run_as_administrator(Text program, const Text* args, std::size_t arg_count, Text input);

}  // namespace shell::platform::macos
