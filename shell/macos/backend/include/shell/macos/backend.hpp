// The macOS backend: the shell's Backend contract over the glue's plain-data seam (AppKit,
// WKWebView, NSStatusItem, NSDockTile, UserNotifications, Apple events).
//
// Threads: make_backend() may be called on any thread; the backend then belongs to the thread
// that runs Builder::run with it, which must be the process's main thread (AppKit's rule).
// This side uses the full standard library and shell core; on macOS it needs the SDK's C++
// library, unlike the glue, which compiles without one.
#pragma once

#include <memory>

#include <shell/backend.hpp>

namespace shell::macos {

std::shared_ptr<Backend> make_backend();

}  // namespace shell::macos
