/*
 * Turns one manifest file into a single JSON line. The arguments are settled before the file is
 * opened, so a usage error writes no line. From then on an unreadable file, a rejected manifest or
 * a failed package selection is reported in the line's "error" field, still with Status::ok.
 */
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <vornix/build_settings.hpp>

#include "output.hpp"
#include "program/context.hpp"
#include "shell/updater/manifest.hpp"
#include "shell/updater/platform.hpp"
#include "shell/updater/version.hpp"
#include "subcommands.hpp"

namespace inspect {

// manifest FILE [--current VERSION] [--target KEY]: validates a release manifest as the
// updater's check does and reports whether it is newer than VERSION (default: this build's)
// and which package this machine, or the named target, would get.
Status run_manifest(std::span<const std::string_view> args, Streams io) {
  if (args.empty()) return Status::usage;
  std::string_view file = args.front();
  std::string_view current_text = build::version;
  std::optional<std::string> target;
  // Options are read as flag and value pairs after FILE, and a repeated one keeps its last value.
  // For FILE --target, i is 1 and i + 1 equals the size 2, so the missing value is a usage error.
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return Status::usage;
    if (args[i] == "--current")
      current_text = args[i + 1];
    else if (args[i] == "--target")
      target = std::string(args[i + 1]);
    else
      return Status::usage;
  }
  auto current = shell::updater::Version::parse(current_text);
  if (!current) return Status::usage;

  nlohmann::json result = {{"file", text(file)}};
  std::ifstream in{std::string(file), std::ios::binary};
  if (!in) {
    result["valid"] = false;
    result["error"] = "could not read " + std::string(file);
    write_line(io.out, result);
    return Status::ok;
  }
  std::stringstream body;
  // An empty file inserts nothing and leaves body.str() empty, so the parser decides what that
  // means.
  body << in.rdbuf();
  auto manifest = shell::updater::parse_manifest_text(body.str());
  if (!manifest) {
    result["valid"] = false;
    result["error"] = manifest.error();
    write_line(io.out, result);
    return Status::ok;
  }
  auto fallbacks = shell::updater::fallback_targets(
      shell::updater::current_os(), shell::updater::current_arch(),
      shell::updater::current_package_kind(program::identity().package_kind));
  auto package = shell::updater::select_package(*manifest, fallbacks, target);
  result["valid"] = true;
  result["version"] = manifest->version.to_string();
  result["date"] = manifest->pub_date ? nlohmann::json(*manifest->pub_date) : nlohmann::json();
  result["notes"] = manifest->notes ? text(*manifest->notes) : nlohmann::json();
  result["current"] = current->to_string();
  // Strictly greater: a manifest at the current version gives false. The package is selected
  // either way.
  result["newer"] = manifest->version > *current;
  result["targets"] = target ? nlohmann::json::array({*target}) : nlohmann::json(fallbacks);
  result["package"] = package ? nlohmann::json{{"url", text(package->url)}, {"signature", text(package->signature.text())}}
                              : nlohmann::json();
  // A failed selection sets "error" while "valid" stays true, since the manifest itself parsed.
  result["error"] = package ? nlohmann::json() : nlohmann::json(package.error());
  write_line(io.out, result);
  return Status::ok;
}

}  // namespace inspect
