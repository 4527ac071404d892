/*
 * Turns an update server's JSON answer into a release description and picks the package to
 * download from it. Text is parsed without exceptions, then each field is checked for presence and
 * type, and the first problem is returned as an error message. An answer holds either a
 * `platforms` object or one package at its top level, and parsing fills exactly one of the two.
 * Package selection relies on that, so it should be given a manifest that parsing produced.
 */
#include "shell/updater/manifest.hpp"

#include <algorithm>

namespace shell::updater {
namespace {

using json = nlohmann::json;

// A JSON null counts as absent, so optional fields may be sent as null. The pointer refers into
// `object` and is valid only while that object lives unchanged.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// `where` is appended to the error text to say which platform entry is at fault; it is empty for a
// top-level package.
std::expected<PackageRef, std::string> package_of(const json& object, std::string_view where) {
  std::string texts[2];
  for (auto [key, out] : {std::pair{"url", &texts[0]}, std::pair{"signature", &texts[1]}}) {
    const json* value = member(object, key);
    if (!value) return std::unexpected(std::string("the `") + key + "` field was not set on the updater response" + std::string(where));
    if (!value->is_string())
      return std::unexpected(std::string("the `") + key + "` field of the updater response" + std::string(where) + " is not a string");
    *out = value->get<std::string>();
  }
  return PackageRef{std::move(texts[0]), std::move(texts[1])};
}

// Checks the bounds itself, so callers may use it before knowing the length. On failure `value`
// may be left unset or hold a partial number.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// `month` must already be 1 to 12, since it indexes the table. February has 29 days in 2000 but 28
// in 1900.
int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

std::string quoted_list(std::span<const std::string> keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", \"" : "\"") + keys[i] + "\"";
  return out + "]";
}

}  // namespace

bool is_rfc3339_date_time(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM); "T" and "Z" in either case.
  int year, month, day, hour, minute, second;
  // The shortest valid form is 19 characters plus "Z", hence 20. The size test must come before
  // the direct indexing that follows it.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return false;
  // The month range is tested before days_in_month uses it. Second 60 is allowed for leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60)
    return false;
  std::size_t pos = 19;
  if (s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  // A fraction can run to the end of the text, leaving no zone to read.
  if (pos >= s.size()) return false;
  if (s[pos] == 'Z' || s[pos] == 'z') return pos + 1 == s.size();
  if (s[pos] != '+' && s[pos] != '-') return false;
  int oh, om;
  // The length test comes first and keeps the indexing in range: "+05:30" is exactly six
  // characters.
  return pos + 6 == s.size() && digits(s, pos + 1, 2, oh) && s[pos + 3] == ':' && digits(s, pos + 4, 2, om) &&
         oh <= 23 && om <= 59;
}

std::expected<ReleaseManifest, std::string> parse_manifest(const json& answer) {
  if (!answer.is_object()) return std::unexpected("the updater response is not a JSON object");
  ReleaseManifest m;

  const json* version = member(answer, "version");
  if (!version) return std::unexpected("the `version` field was not set on the updater response");
  // A version that is not a string leaves this empty and so shares the error for unparsable text.
  std::optional<Version> parsed;
  if (version->is_string()) parsed = Version::parse(version->get_ref<const std::string&>());
  if (!parsed) return std::unexpected("the `version` field of the updater response is not a semantic version");
  m.version = std::move(*parsed);

  if (const json* notes = member(answer, "notes")) {
    if (!notes->is_string()) return std::unexpected("the `notes` field of the updater response is not a string");
    m.notes = notes->get<std::string>();
  }
  if (const json* date = member(answer, "pub_date")) {
    if (!date->is_string() || !is_rfc3339_date_time(date->get_ref<const std::string&>()))
      return std::unexpected("the `pub_date` field of the updater response is not an RFC 3339 date-time");
    m.pub_date = date->get<std::string>();
  }

  if (const json* platforms = member(answer, "platforms")) {
    if (!platforms->is_object())
      return std::unexpected("the `platforms` field of the updater response is not an object");
    // Set even when the object has no entries, so selection reports a missing platform instead of
    // reading the unset `universal`.
    m.platforms.emplace();
    for (const auto& [key, entry] : platforms->items()) {
      std::string where = " for the platform `" + key + "`";
      if (!entry.is_object())
        return std::unexpected("the platform `" + key + "` of the updater response is not an object");
      auto ref = package_of(entry, where);
      if (!ref) return std::unexpected(ref.error());
      m.platforms->emplace(key, std::move(*ref));
    }
  } else {
    auto ref = package_of(answer, "");
    if (!ref) return std::unexpected(ref.error());
    m.universal = std::move(*ref);
  }
  m.raw = answer;
  return m;
}

std::expected<ReleaseManifest, std::string> parse_manifest_text(std::string_view body) {
  json answer = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) return std::unexpected("the updater response is not valid JSON");
  return parse_manifest(answer);
}

// Most specific key first: "linux", "x86_64" and "deb" give "linux-x86_64-deb", then
// "linux-x86_64".
std::vector<std::string> fallback_targets(std::string_view os, std::string_view arch, std::string_view bundle_type) {
  std::string base = std::string(os) + "-" + std::string(arch);
  return {base + "-" + std::string(bundle_type), base};
}

std::expected<PackageRef, std::string> select_package(const ReleaseManifest& manifest,
                                                      std::span<const std::string> fallbacks,
                                                      const std::optional<std::string>& named_target) {
  if (!manifest.platforms) return *manifest.universal;
  // A named target is matched exactly; the fallbacks are not tried when it is missing.
  if (named_target) {
    auto it = manifest.platforms->find(*named_target);
    if (it == manifest.platforms->end())
      return std::unexpected(
          "the platform `" + *named_target + "` was not found in the response `platforms` object");
    return it->second;
  }
  // The order of `fallbacks` decides, not the order of the map.
  for (const auto& key : fallbacks)
    if (auto it = manifest.platforms->find(key); it != manifest.platforms->end()) return it->second;
  return std::unexpected("None of the fallback platforms `" + quoted_list(fallbacks) +
                                     "` were found in the response `platforms` object");
}

}  // namespace shell::updater
