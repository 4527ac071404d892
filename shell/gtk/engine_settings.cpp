#include "engine_settings.hpp"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace shell::gtk {

bool gl_is_software_only() {
  if (const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
      software != nullptr && *software != '\0' && std::string_view(software) != "0") {
    return true;
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return false;
  }
  return true;
}

void apply_engine_settings(WebKitWebContext* /*context*/, WebKitSettings* settings) {
  // Composited layers drawn with a software OpenGL (llvmpipe) cost the web process about a
  // third of its memory, and the engine enters that mode on some runs and not on others; the
  // pages draw as fast without it. WebGL, video and audio keep working.
  static const bool software_gl = gl_is_software_only();
  if (software_gl) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

}  // namespace shell::gtk
