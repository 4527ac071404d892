/*
 * Handles the version and help options by printing and exiting, and otherwise starts the desktop
 * program with the command-line arguments.
 */
#include <cstdio>
#include <string>
#include <vector>

#include <shell/updater/platform.hpp>
#include <vornix/build_settings.hpp>

#include "lib/app.hpp"
#include "lib/command_line.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 to leave out the program name, which command_line_action would otherwise see as
  // the first argument.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  switch (hub::command_line_action(args)) {
    case hub::CommandLineAction::version:
      std::fputs(hub::version_text(build::version, shell::updater::current_bundle_type()).c_str(),
                 stdout);
      return 0;
    case hub::CommandLineAction::help:
      std::fputs(hub::help_text().c_str(), stdout);
      return 0;
    case hub::CommandLineAction::run:
      break;
  }
  return hub::run(std::move(args));
}
