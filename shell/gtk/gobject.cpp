#include "gobject.hpp"

#include <string>

#include <shell/log.hpp>

namespace shell::gtk::detail {

void callback_failed(const char* what) noexcept {
  try {
    std::string message = "a toolkit callback failed";
    if (what != nullptr && *what != '\0') message.append(": ").append(what);
    log(LogLevel::error, "shell::gtk", message);
  } catch (...) {
    // Nothing is left to report with.
  }
}

}  // namespace shell::gtk::detail
