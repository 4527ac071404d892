/*
 * Fills in the settings of the shell's logging service and returns the resulting plug-in, which
 * the caller still has to register.
 */
#include "program/logging.hpp"

#include <shell/logging.hpp>

namespace program {

shell::Plugin logging_service() {
  shell::logging::ServiceSettings settings;
  settings.file_name = "desktop.log";
  settings.max_level = shell::logging::Level::info;
  settings.target_prefix = std::string(desktop::log_target);
  settings.max_file_bytes = 1'000'000;
  return shell::logging::service(std::move(settings));
}

}  // namespace program
