/*
 * Copies the process arguments, wipes the originals, then either prints the version or help text
 * and exits with 0, or hands the copy to run(), whose result becomes the exit status.
 */
#include <cstdio>
#include <string>
#include <vector>

#include <shell/platform/process.hpp>
#include <shell/updater/platform.hpp>
#include <vornix/build_settings.hpp>

#include "program/app.hpp"
#include "program/command_line.hpp"
#include "program/context.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Must come after the copy: args owns its strings, while the bytes behind argv[1] onwards are
  // zeros from here on.
  program::clear_arguments(argc, argv);
  switch (program::command_line_action(args)) {
    case program::CommandLineAction::version: {
      // The version the packaging step marked into this executable, else the built one.
      std::string version(build::version);
      const shell::PackageKindRecord record = program::identity().package_kind;
      // A marker that carries no version leaves the built one in place, just as a missing marker
      // does.
      if (auto marker =
              shell::updater::read_package_marker(record, shell::platform::executable_path());
          marker && marker->version)
        version = marker->version->to_string();
      std::fputs(program::version_text(version, shell::updater::current_package_kind(record)).c_str(),
                 stdout);
      return 0;
    }
    case program::CommandLineAction::help:
      std::fputs(program::help_text().c_str(), stdout);
      return 0;
    case program::CommandLineAction::run:
      break;
  }
  return program::run(std::move(args));
}
