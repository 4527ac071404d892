/*
 * Forwards each event line to the shell's logger at one of three levels, always under log_target,
 * so callers never pass a target.
 */
#include "desktop/log.hpp"

#include <shell/logging.hpp>

namespace desktop {

void log_info(std::string_view line) noexcept {
  shell::logging::log(shell::logging::Level::info, log_target, line);
}

void log_warn(std::string_view line) noexcept {
  shell::logging::log(shell::logging::Level::warn, log_target, line);
}

void log_error(std::string_view line) noexcept {
  shell::logging::log(shell::logging::Level::error, log_target, line);
}

}  // namespace desktop
