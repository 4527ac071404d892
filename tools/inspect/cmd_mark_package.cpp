#include <stdexcept>
#include <string>

#include "program/context.hpp"
#include "shell/updater/platform.hpp"
#include "subcommands.hpp"

namespace inspect {

// mark-package EXE --kind KIND --version VERSION --target TARGET: writes the package kind, the
// program's version and the target key the package is built for into the executable's package
// marker, as the packaging step does for the executable it ships. Prints nothing; a refusal is an
// error (exit 1) that leaves the file unchanged.
Status run_mark_package(std::span<const std::string_view> args, Streams) {
  if (args.size() != 7) return Status::usage;
  std::string_view kind, version, target;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (args[i] == "--kind" && kind.empty())
      kind = args[i + 1];
    else if (args[i] == "--version" && version.empty())
      version = args[i + 1];
    else if (args[i] == "--target" && target.empty())
      target = args[i + 1];
    else
      return Status::usage;
  }
  if (kind.empty() || version.empty() || target.empty()) return Status::usage;
  auto marked = shell::updater::mark_package(program::identity().package_kind, std::string(args[0]),
                                             kind, version, target);
  if (!marked) throw std::runtime_error(marked.error());
  return Status::ok;
}

}  // namespace inspect
