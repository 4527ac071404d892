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
  hub::clear_arguments(argc, argv);
  switch (hub::command_line_action(args)) {
    case hub::CommandLineAction::version: {
      // The version the packaging step marked into this executable, else the built one.
      std::string version(build::version);
      const shell::PackageKindRecord record = hub::identity().package_kind;
      if (auto marker =
              shell::updater::read_package_marker(record, shell::platform::executable_path());
          marker && marker->version)
        version = marker->version->to_string();
      std::fputs(hub::version_text(version, shell::updater::current_package_kind(record)).c_str(),
                 stdout);
      return 0;
    }
    case hub::CommandLineAction::help:
      std::fputs(hub::help_text().c_str(), stdout);
      return 0;
    case hub::CommandLineAction::run:
      break;
  }
  return hub::run(std::move(args));
}
