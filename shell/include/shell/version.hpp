// Semantic versions (SemVer 2.0.0): parsing, precedence and text form. The one version type of
// the product: the package version in the Context, the updater's releases, and the build-time
// check of the configuration.
//
// Header-only so that the build-time configuration generator can use it without linking the
// shell. Pure values; any thread may use its own copies.
#pragma once

#include <algorithm>
#include <charconv>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace shell {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, in order
  std::vector<std::string> build;        // build metadata identifiers, in order

  // Strict SemVer 2.0.0: no leading "v", no leading zeros in numeric parts, no empty
  // identifiers, numbers that fit in 64 bits. nullopt when `text` is not a version.
  static std::optional<Version> parse(std::string_view text);

  // "0.1.7", "1.0.0-beta.1+abc"; parse(v.to_string()) == v.
  std::string to_string() const;

  // Whether this is a plain X.Y.Z (no pre-release, no build metadata).
  bool is_core() const noexcept { return pre_release.empty() && build.empty(); }

  // Ordering: major, minor and patch numerically, then the pre-release (a version without one
  // ranks above its pre-releases), then the build metadata, identifier by identifier like the
  // pre-release, with a version that has build metadata above the same version without it
  // (0.1.7 < 0.1.7+2 < 0.1.7+10). Equal only when every part is equal.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

namespace detail::version {

inline bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

inline bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

inline std::optional<std::uint64_t> numeric_part(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Splits on '.', requiring every identifier to be non-empty and made of [0-9A-Za-z-]; with
// `numeric_rule`, a numeric identifier has no leading zero.
inline std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rule) {
  std::vector<std::string> out;
  while (true) {
    auto dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return std::nullopt;
    if (numeric_rule && all_digits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

inline std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a);
  const bool bn = all_digits(b);
  if (an && bn) {
    // Numeric identifiers have no leading zeros, so length then text orders them, even
    // beyond 64 bits.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// Identifier lists compared one by one, then by length; `empty_rank` is how an empty list
// compares with a non-empty one.
inline std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                                const std::vector<std::string>& b,
                                                std::strong_ordering empty_rank) {
  if (a.empty() && b.empty()) return std::strong_ordering::equal;
  if (a.empty()) return empty_rank;
  if (b.empty()) return 0 <=> empty_rank;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace detail::version

inline std::optional<Version> Version::parse(std::string_view text) {
  using namespace detail::version;
  Version v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = numeric_part(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return v;
}

inline std::string Version::to_string() const {
  std::string s = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) s += (i ? '.' : '-') + pre_release[i];
  for (std::size_t i = 0; i < build.size(); ++i) s += (i ? '.' : '+') + build[i];
  return s;
}

inline std::strong_ordering operator<=>(const Version& a, const Version& b) {
  using namespace detail::version;
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without a pre-release ranks above any pre-release of the same core.
  if (auto c = compare_identifiers(a.pre_release, b.pre_release, std::strong_ordering::greater);
      c != 0) {
    return c;
  }
  // Build metadata comes last, and a build of a version ranks above the version without one:
  // a release server may publish 0.1.7+2 as the successor of 0.1.7.
  return compare_identifiers(a.build, b.build, std::strong_ordering::less);
}

}  // namespace shell
