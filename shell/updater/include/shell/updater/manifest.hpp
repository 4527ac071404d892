// Release manifests served by the update server, and the choice of this machine's package.
//
// Pure functions over values; any thread. Results are owned by the caller.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/updater/minisign.hpp"
#include "shell/updater/version.hpp"

namespace shell::updater {

// A package to download and its minisign signature file (Base64), decoded as the manifest is read.
struct PackageRef {
  std::string url;
  EncodedSignature signature;
};

struct ReleaseManifest {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as served; validated as an RFC 3339 date-time
  // Per-target packages when the answer has "platforms"; otherwise `universal` is set.
  std::optional<std::map<std::string, PackageRef>> platforms;
  std::optional<PackageRef> universal;
  nlohmann::json raw;  // the whole object as served
};

// Validates a decoded answer. Errors are the messages the page sees.
std::expected<ReleaseManifest, std::string> parse_manifest(const nlohmann::json& answer);
// Decodes and validates a body; a body that is not JSON is an error too.
std::expected<ReleaseManifest, std::string> parse_manifest_text(std::string_view body);

// True when `text` is an RFC 3339 date-time (full-date "T" full-time, with "Z" or an offset).
bool is_rfc3339_date_time(std::string_view text);

// The keys tried for this machine, most specific first: "<os>-<arch>-<kind>", "<os>-<arch>".
std::vector<std::string> fallback_targets(std::string_view os, std::string_view arch,
                                          std::string_view bundle_type);

// Chooses the package. With `named_target` that key alone is tried; otherwise `fallbacks` in
// order. A manifest without "platforms" serves its top-level package to every target.
std::expected<PackageRef, std::string> select_package(const ReleaseManifest& manifest,
                                                      std::span<const std::string> fallbacks,
                                                      const std::optional<std::string>& named_target);

}  // namespace shell::updater
