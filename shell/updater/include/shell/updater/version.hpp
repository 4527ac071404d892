// Semantic versions (SemVer 2.0.0): parsing, precedence and text form.
//
// Pure values; any thread may use its own copies.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, in order
  std::vector<std::string> build;        // build metadata identifiers, in order

  // Strict SemVer 2.0.0: no leading "v", no leading zeros in numeric parts, no empty
  // identifiers, numbers that fit in 64 bits. nullopt when `text` is not a version.
  static std::optional<Version> parse(std::string_view text);

  std::string to_string() const;

  // Ordering: major, minor and patch numerically, then the pre-release (a version without one
  // ranks above its pre-releases), then the build metadata, identifier by identifier like the
  // pre-release, with a version that has build metadata above the same version without it
  // (0.1.7 < 0.1.7+2 < 0.1.7+10). Equal only when every part is equal.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

}  // namespace shell::updater
