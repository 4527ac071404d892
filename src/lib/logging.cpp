/*
 * Configures the program's log file and forwards event lines to the shell's logger under
 * log_target.
 */
#include "lib/logging.hpp"

#include <shell/logging.hpp>

namespace hub {

shell::Plugin logging_service() {
  shell::logging::ServiceSettings settings;
  settings.file_name = "desktop.log";
  settings.max_level = shell::logging::Level::info;
  // The file admits records by this prefix, so the three writers below must keep using log_target
  // for their lines to be stored.
  settings.target_prefix = std::string(log_target);
  settings.max_file_bytes = 1'000'000;
  return shell::logging::service(std::move(settings));
}

void log_info(std::string_view line) noexcept {
  shell::logging::log(shell::logging::Level::info, log_target, line);
}

void log_warn(std::string_view line) noexcept {
  shell::logging::log(shell::logging::Level::warn, log_target, line);
}

void log_error(std::string_view line) noexcept {
  shell::logging::log(shell::logging::Level::error, log_target, line);
}

}  // namespace hub
