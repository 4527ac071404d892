// The program's own command-line options, answered before anything starts (no display, no
// single-instance hand-over). Any other command line, links included, starts the app exactly
// as before. Any thread; pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace program {

enum class CommandLineAction { run, version, help };

// An option is recognised only as the whole first argument: "--version", "--help" or "-h".
CommandLineAction command_line_action(const std::vector<std::string>& args);

// "Larkmoor Hub 0.1.7 (deb)": the product name, the running version and the package kind.
std::string version_text(std::string_view version, std::string_view kind);

std::string help_text();

// Overwrites the bytes of argv[1] to argv[argc - 1] with zeros, in place. The system shows a
// process's arguments from that memory to every local user (/proc/<pid>/cmdline, ps), and a
// sign-in link carries its token there; call it once the arguments have been copied.
void clear_arguments(int argc, char** argv) noexcept;

}  // namespace program
