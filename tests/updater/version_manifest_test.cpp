#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "shell/updater/manifest.hpp"
#include "shell/updater/platform.hpp"
#include "shell/updater/updater.hpp"
#include "shell/updater/version.hpp"
#include "support.hpp"

namespace {

using shell::updater::Version;
using json = nlohmann::json;

// ---- Semantic versions -------------------------------------------------------------------

struct ParseCase {
  const char* name;
  const char* text;
  bool valid;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class UpdaterVersionParse : public testing::TestWithParam<ParseCase> {};

TEST_P(UpdaterVersionParse, AcceptsOnlySemVer) {
  auto v = Version::parse(GetParam().text);
  EXPECT_EQ(v.has_value(), GetParam().valid);
  if (v) {
    EXPECT_EQ(v->to_string(), GetParam().text);  // strict parsing round-trips
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdaterVersionParse,
    testing::Values(
        ParseCase{"plain", "0.1.7", true}, ParseCase{"pre_release", "0.1.8-beta.1", true},
        ParseCase{"pre_and_build", "1.0.0-alpha-1.x.7+build.5.0a", true},
        ParseCase{"build_leading_zero_ok", "1.0.0+001", true},
        ParseCase{"max_u64", "18446744073709551615.0.0", true},
        ParseCase{"overflow", "18446744073709551616.0.0", false},
        ParseCase{"leading_zero", "01.2.3", false},
        ParseCase{"pre_leading_zero", "1.2.3-01", false}, ParseCase{"v_prefix", "v1.2.3", false},
        ParseCase{"two_parts", "1.2", false}, ParseCase{"four_parts", "1.2.3.4", false},
        ParseCase{"empty_pre", "1.2.3-", false}, ParseCase{"empty_identifier", "1.2.3-a..b", false},
        ParseCase{"empty_build", "1.2.3+", false}, ParseCase{"bad_char", "1.2.3-a_b", false},
        ParseCase{"blank", " 1.2.3", false}, ParseCase{"empty", "", false},
        ParseCase{"sign", "+1.2.3", false}, ParseCase{"letters", "0.1.x", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct OrderCase {
  const char* name;
  const char* lower;
  const char* higher;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class UpdaterVersionOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(UpdaterVersionOrder, FollowsPrecedence) {
  auto lower = Version::parse(GetParam().lower);
  auto higher = Version::parse(GetParam().higher);
  ASSERT_TRUE(lower && higher);
  EXPECT_LT(*lower, *higher);
  EXPECT_GT(*higher, *lower);
  EXPECT_NE(*lower, *higher);
}

// The chain from the SemVer 2.0.0 text plus numeric comparisons that text order gets wrong.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdaterVersionOrder,
    testing::Values(OrderCase{"next_patch_pre_release", "0.1.7", "0.1.8-beta.1"},
                    OrderCase{"patch_numeric", "0.1.9", "0.1.10"},
                    OrderCase{"minor_numeric", "0.9.0", "0.10.0"},
                    OrderCase{"major_first", "1.99.99", "2.0.0"},
                    OrderCase{"release_over_pre", "1.0.0-rc.1", "1.0.0"},
                    OrderCase{"alpha_lt_alpha1", "1.0.0-alpha", "1.0.0-alpha.1"},
                    OrderCase{"numeric_lt_alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta"},
                    OrderCase{"alpha_lt_beta", "1.0.0-alpha.beta", "1.0.0-beta"},
                    OrderCase{"pre_numeric", "1.0.0-beta.2", "1.0.0-beta.11"},
                    OrderCase{"beta_lt_rc", "1.0.0-beta.11", "1.0.0-rc.1"},
                    OrderCase{"huge_numeric_identifier", "1.0.0-99999999999999999999",
                              "1.0.0-100000000000000000000"},
                    // Build metadata after the pre-release, identifier by identifier.
                    OrderCase{"build_over_none", "0.1.7", "0.1.7+2"},
                    OrderCase{"build_numeric", "0.1.7+2", "0.1.7+10"},
                    OrderCase{"build_numeric_lt_alpha", "0.1.7+9", "0.1.7+linux"},
                    OrderCase{"build_longer", "0.1.7+linux", "0.1.7+linux.1"},
                    OrderCase{"pre_release_before_build", "0.1.7-rc.1+99", "0.1.7-rc.2"},
                    OrderCase{"build_of_pre_release", "0.1.7-rc.1", "0.1.7-rc.1+1"},
                    OrderCase{"release_over_pre_with_build", "0.1.7-rc.1+9", "0.1.7"},
                    OrderCase{"core_before_build", "0.1.7+99", "0.1.8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdaterVersionParse, SplitsIntoParts) {
  const auto v = Version::parse("1.20.300-beta.1+abc.7");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (Version{.major = 1,
                         .minor = 20,
                         .patch = 300,
                         .pre_release = {"beta", "1"},
                         .build = {"abc", "7"}}));
  EXPECT_FALSE(v->is_core());
  EXPECT_TRUE(Version::parse("0.1.7")->is_core());
}

TEST(UpdaterVersionOrder, EqualOnlyWhenEveryPartIs) {
  EXPECT_EQ(*Version::parse("0.1.7-rc.1+linux.2"), *Version::parse("0.1.7-rc.1+linux.2"));
  EXPECT_NE(*Version::parse("0.1.7+linux.2"), *Version::parse("0.1.7"));
}

// ---- Release manifests -------------------------------------------------------------------

struct ManifestCase {
  const char* name;
  const char* body;
  const char* error;  // nullptr: valid
};

void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.name; }

class UpdaterManifest : public testing::TestWithParam<ManifestCase> {};

TEST_P(UpdaterManifest, ValidatesEveryKey) {
  auto m = shell::updater::parse_manifest_text(GetParam().body);
  if (GetParam().error) {
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), GetParam().error);
  } else {
    ASSERT_TRUE(m.has_value()) << m.error();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdaterManifest,
    testing::Values(
        ManifestCase{"universal", R"({"version":"0.1.8","url":"https://x/p","signature":"c2ln"})", nullptr},
        ManifestCase{"platforms", R"({"version":"0.1.8","pub_date":"2026-12-01T10:00:00Z",
            "platforms":{"linux-x86_64":{"url":"https://x/p","signature":"c2ln"}}})", nullptr},
        ManifestCase{"nulls_are_absent", R"({"version":"0.1.8","notes":null,"pub_date":null,
            "url":"https://x/p","signature":"c2ln"})", nullptr},
        ManifestCase{"missing_url", R"({"version":"0.1.8","signature":"c2ln"})",
                     "the `url` field was not set on the updater response"},
        ManifestCase{"missing_signature", R"({"version":"0.1.8","url":"https://x/p"})",
                     "the `signature` field was not set on the updater response"},
        ManifestCase{"bad_pub_date", R"({"version":"0.1.8","pub_date":"1 December 2026",
            "url":"https://x/p","signature":"c2ln"})",
                     "the `pub_date` field of the updater response is not an RFC 3339 date-time"},
        ManifestCase{"missing_version", R"({"url":"https://x/p","signature":"c2ln"})",
                     "the `version` field was not set on the updater response"},
        ManifestCase{"bad_version", R"({"version":"v0.1.8","url":"https://x/p","signature":"c2ln"})",
                     "the `version` field of the updater response is not a semantic version"},
        ManifestCase{"numeric_version", R"({"version":8,"url":"https://x/p","signature":"c2ln"})",
                     "the `version` field of the updater response is not a semantic version"},
        ManifestCase{"notes_not_text", R"({"version":"0.1.8","notes":[],"url":"https://x/p","signature":"s"})",
                     "the `notes` field of the updater response is not a string"},
        ManifestCase{"platform_without_signature", R"({"version":"0.1.8",
            "platforms":{"linux-x86_64":{"url":"https://x/p"}}})",
                     "the `signature` field was not set on the updater response for the platform `linux-x86_64`"},
        ManifestCase{"platforms_not_object", R"({"version":"0.1.8","platforms":[]})",
                     "the `platforms` field of the updater response is not an object"},
        ManifestCase{"not_object", R"(["0.1.8"])", "the updater response is not a JSON object"},
        ManifestCase{"not_json", "<html>", "the updater response is not valid JSON"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdaterManifest, KeepsNotesDateAndRawObject) {
  const char* body = R"({"version":"0.2.0","notes":"Fixes","pub_date":"2026-12-01T10:00:00.5+09:00",
                         "url":"https://x/p","signature":"c2ln","extra":{"a":1}})";
  auto m = shell::updater::parse_manifest_text(body);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->version.to_string(), "0.2.0");
  EXPECT_EQ(m->notes, "Fixes");
  EXPECT_EQ(m->pub_date, "2026-12-01T10:00:00.5+09:00");
  EXPECT_EQ(m->raw, json::parse(body));
}

TEST(UpdaterManifest, Rfc3339DateTimes) {
  for (const char* good : {"2026-12-01T10:00:00Z", "2026-12-01t10:00:00z", "2024-02-29T23:59:60.123-05:30",
                           "1999-12-31T00:00:00+00:00"})
    EXPECT_TRUE(shell::updater::is_rfc3339_date_time(good)) << good;
  for (const char* bad : {"2026-12-01", "2026-12-01 10:00:00Z", "2026-12-01T10:00:00", "2023-02-29T10:00:00Z",
                          "2026-13-01T10:00:00Z", "2026-12-01T24:00:00Z", "2026-12-01T10:00:00.Z",
                          "2026-12-01T10:00:00+0900", "2026-12-01T10:00:00Z ", "2026-12-01T10:00:00+24:00"})
    EXPECT_FALSE(shell::updater::is_rfc3339_date_time(bad)) << bad;
}

// ---- Choosing this machine's package ------------------------------------------------------

shell::updater::ReleaseManifest platforms_manifest() {
  return *shell::updater::parse_manifest_text(R"({"version":"0.1.8","platforms":{
      "linux-x86_64-deb":{"url":"https://x/deb","signature":"a"},
      "linux-x86_64":{"url":"https://x/tar","signature":"b"},
      "darwin-x86_64":{"url":"https://x/mac","signature":"c"}}})");
}

TEST(UpdaterTargets, KindSpecificKeyFirstThenOsAndArch) {
  auto keys = shell::updater::fallback_targets("linux", "x86_64", "deb");
  EXPECT_EQ(keys, (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
  auto m = platforms_manifest();
  EXPECT_EQ(shell::updater::select_package(m, keys, std::nullopt)->url, "https://x/deb");
  auto rpm = shell::updater::fallback_targets("linux", "x86_64", "rpm");
  EXPECT_EQ(shell::updater::select_package(m, rpm, std::nullopt)->url, "https://x/tar");
}

TEST(UpdaterTargets, NamedTargetIsTheOnlyKeyTried) {
  auto m = platforms_manifest();
  auto keys = shell::updater::fallback_targets("linux", "x86_64", "deb");
  EXPECT_EQ(shell::updater::select_package(m, keys, "darwin-x86_64")->url, "https://x/mac");
  auto missing = shell::updater::select_package(m, keys, "linux-aarch64");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "the platform `linux-aarch64` was not found in the response `platforms` object");
}

TEST(UpdaterTargets, NoFallbackPresent) {
  auto m = platforms_manifest();
  auto keys = shell::updater::fallback_targets("linux", "aarch64", "app");
  auto missing = shell::updater::select_package(m, keys, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "None of the fallback platforms `[\"linux-aarch64-app\", \"linux-aarch64\"]` were found in the response "
            "`platforms` object");
}

TEST(UpdaterTargets, UniversalPackageServesAnyTarget) {
  auto m = *shell::updater::parse_manifest_text(R"({"version":"1.0.0","url":"https://x/all","signature":"s"})");
  EXPECT_EQ(shell::updater::select_package(m, {}, "windows-x86-msi")->url, "https://x/all");
}

TEST(UpdaterTargets, EndpointPlaceholders) {
  using shell::updater::expand_endpoint;
  EXPECT_EQ(expand_endpoint("https://u/{{target}}/{{arch}}/{{current_version}}?k={{bundle_type}}", "0.1.7-rc.1",
                            "linux", "x86_64", "deb"),
            "https://u/linux/x86_64/0.1.7-rc.1?k=deb");
  EXPECT_EQ(expand_endpoint("https://u/%7B%7Btarget%7D%7D/%7b%7bcurrent_version%7d%7d", "0.1.7", "linux", "x86_64",
                            "app"),
            "https://u/linux/0.1.7");
  // A page-named target cannot change the URL's structure.
  EXPECT_EQ(expand_endpoint("https://u/{{target}}", "0.1.7", "../x?y#z", "x86_64", "app"),
            "https://u/..%2Fx%3Fy%23z");
  EXPECT_EQ(expand_endpoint("https://u/api/desktop/updates/stable", "0.1.7", "linux", "x86_64", "app"),
            "https://u/api/desktop/updates/stable");
}

// ---- Package marker ----------------------------------------------------------------------

// Run as built this reports "app"; PackagingStepMarksACopy runs a marked copy of this very
// program with the kind it expects in the environment.
TEST(UpdaterPackageMarker, CurrentKind) {
  const char* expected = std::getenv("VORNIX_TEST_EXPECTED_BUNDLE_TYPE");
  EXPECT_EQ(shell::updater::current_bundle_type(), expected ? expected : "app");
  auto marker = shell::updater::read_package_marker(std::filesystem::path("/proc/self/exe"));
  ASSERT_TRUE(marker.has_value()) << marker.error();
  EXPECT_EQ(marker->kind, expected ? expected : "app");
}

TEST(UpdaterPackageMarker, PackagingStepMarksACopy) {
  updater_test::TempDir dir;
  auto copy = dir / "program";
  std::filesystem::copy_file("/proc/self/exe", copy);
  auto as_built = shell::updater::read_package_marker(copy);
  ASSERT_TRUE(as_built.has_value()) << as_built.error();
  EXPECT_EQ(as_built->kind, "app");
  EXPECT_FALSE(as_built->version.has_value());

  ASSERT_EQ(shell::updater::mark_package(copy, "deb", "0.2.0-rc.1+build.7").value(), 1u);
  auto marked = shell::updater::read_package_marker(copy);
  ASSERT_TRUE(marked.has_value()) << marked.error();
  EXPECT_EQ(marked->kind, "deb");
  ASSERT_TRUE(marked->version.has_value());
  EXPECT_EQ(marked->version->to_string(), "0.2.0-rc.1+build.7");
  // The marked program reads the kind from its own image.
  EXPECT_EQ(std::system(("VORNIX_TEST_EXPECTED_BUNDLE_TYPE=deb " + updater_test::quote(copy) +
                         " --gtest_filter=UpdaterPackageMarker.CurrentKind >/dev/null 2>&1")
                            .c_str()),
            0);

  // The tarball's kind leaves the kind slot empty and still records the version.
  ASSERT_TRUE(shell::updater::mark_package(copy, "app", "0.1.9").has_value());
  marked = shell::updater::read_package_marker(copy);
  EXPECT_EQ(marked->kind, "app");
  EXPECT_EQ(marked->version->to_string(), "0.1.9");

  // Refusals change nothing.
  std::string before = updater_test::read_text(copy);
  EXPECT_FALSE(shell::updater::mark_package(copy, "app/../x", "0.2.0").has_value());
  EXPECT_FALSE(shell::updater::mark_package(copy, "deb", "v0.2.0").has_value());
  EXPECT_FALSE(
      shell::updater::mark_package(copy, "deb", "1.0.0-" + std::string(70, 'a')).has_value());
  EXPECT_EQ(updater_test::read_text(copy), before);

  auto plain = dir / "plain";
  updater_test::write_text(plain, "no marker here");
  EXPECT_FALSE(shell::updater::mark_package(plain, "deb", "0.2.0").has_value());
  EXPECT_FALSE(shell::updater::read_package_marker(plain).has_value());
}

// A record that straddles the scanner's read chunks, and records whose slots hold something
// other than a kind and a version, which are left alone.
TEST(UpdaterPackageMarker, RecordsAnywhereInTheFile) {
  updater_test::TempDir dir;
  std::string prefix = "__VORNIX_BUNDLE_TYPE__";
  prefix += '=';
  auto record = [&](std::string kind, std::string version) {
    kind.resize(16, '\0');
    version.resize(64, '\0');
    return prefix + kind + version;
  };
  std::string bytes(1 << 20, 'x');
  bytes.replace(10, 103, record("nonsense", ""));
  bytes.replace((1 << 20) - 50, 103, record("", ""));  // crosses the first 1 MiB chunk's end
  bytes += std::string(200, 'y');
  auto file = dir / "program";
  updater_test::write_text(file, bytes);
  ASSERT_EQ(shell::updater::mark_package(file, "rpm", "3.4.5").value(), 1u);
  auto marked = shell::updater::read_package_marker(file);
  ASSERT_TRUE(marked.has_value()) << marked.error();
  EXPECT_EQ(marked->kind, "rpm");
  EXPECT_EQ(marked->version->to_string(), "3.4.5");
  std::string after = updater_test::read_text(file);
  EXPECT_EQ(after.substr(10, 103), record("nonsense", ""));
  EXPECT_EQ(after.substr((1 << 20) - 50, 103), record("rpm", "3.4.5"));
  EXPECT_EQ(after.size(), bytes.size());
}

}  // namespace
