// The errors the GTK backend's parts answer with (shell::gtk only). Any thread.
#pragma once

#include <string>
#include <string_view>

#include <shell/error.hpp>

namespace shell::gtk {

inline Error failure(std::string message) {
  return Error::make(ErrorCode::failed, std::move(message));
}

// A request for a window, web view or tray icon that does not exist (any more).
inline Error missing(std::string_view what) {
  return Error::make(ErrorCode::not_found, std::string("no such ") + std::string(what));
}

}  // namespace shell::gtk
