// libFuzzer target for release manifests (what the update server sends): validation, then
// package selection for this machine with and without a named target. Invariants: a valid
// manifest's version reads back from its text form, and a selected package is one the manifest
// serves. The whole input is also tried as a version on its own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "shell/updater/manifest.hpp"
#include "shell/updater/version.hpp"

namespace {

bool serves(const shell::updater::ReleaseManifest& manifest,
            const shell::updater::PackageRef& package) {
  const auto same = [&](const shell::updater::PackageRef& p) {
    return p.url == package.url && p.signature.text() == package.signature.text();
  };
  if (manifest.universal && same(*manifest.universal)) return true;
  if (manifest.platforms)
    for (const auto& [target, p] : *manifest.platforms)
      if (same(p)) return true;
  return false;
}

void version_round_trip(const shell::updater::Version& version, std::string_view input) {
  const auto again = shell::updater::Version::parse(version.to_string());
  fuzz::check(again && *again == version && again->to_string() == version.to_string(),
              "a version reads back from its text", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto version = shell::updater::Version::parse(text)) {
    fuzz::check(version->to_string() == text, "a version's text is the text it came from", text);
    version_round_trip(*version, text);
  }

  auto manifest = shell::updater::parse_manifest_text(text);
  if (!manifest) return 0;
  version_round_trip(manifest->version, text);
  fuzz::check(manifest->platforms.has_value() != manifest->universal.has_value(),
              "a manifest serves per-target packages or one for all", text);
  for (const char* kind : {"tar.gz", "deb"}) {
    const auto fallbacks = shell::updater::fallback_targets("linux", "x86_64", kind);
    for (const auto& named :
         {std::optional<std::string>(), std::optional<std::string>("linux-x86_64")}) {
      const auto package = shell::updater::select_package(*manifest, fallbacks, named);
      if (package) fuzz::check(serves(*manifest, *package), "a selected package is served", text);
    }
  }
  return 0;
}
