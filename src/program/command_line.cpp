/*
 * Chooses the start-up action from the command line, builds the version and help texts, and can
 * blank the argument strings in place.
 */
#include "program/command_line.hpp"

#include <vornix/build_settings.hpp>

namespace program {

// Only the first argument is examined: "--version" after a link still gives run, and so does an
// unknown option.
CommandLineAction command_line_action(const std::vector<std::string>& args) {
  if (args.empty()) return CommandLineAction::run;
  if (args.front() == "--version") return CommandLineAction::version;
  if (args.front() == "--help" || args.front() == "-h") return CommandLineAction::help;
  return CommandLineAction::run;
}

std::string version_text(std::string_view version, std::string_view kind) {
  return std::string(build::product_name) + " " + std::string(version) + " (" + std::string(kind) +
         ")\n";
}

std::string help_text() {
  return "Usage: zel-hub-desktop [LINK...]\n"
         "       zel-hub-desktop --version | --help\n"
         "\n"
         "Opens " +
         std::string(build::product_name) +
         " in its desktop window, or brings the running window to the front.\n"
         "A LINK (zelhub: or hub:, as the desktop passes it) opens its hub page in that window.\n"
         "\n"
         "  --version   print the name, version and package kind, then exit\n"
         "  --help, -h  print this help, then exit\n";
}

// Overwrites the arguments after argv[0] with zero bytes, leaving the pointers alone. Whatever is
// needed later must be copied first, because afterwards these arguments read as empty strings.
void clear_arguments(int argc, char** argv) noexcept {
  for (int i = 1; i < argc; ++i) {
    // Volatile: nothing reads these bytes again here, and the writes must still happen.
    for (volatile char* c = argv[i]; c != nullptr && *c != '\0'; ++c) *c = '\0';
  }
}

}  // namespace program
