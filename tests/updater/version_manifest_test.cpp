/*
 * Checks the parts of an updater that can be tested without a server: parsing and ordering
 * versions, reading a release manifest, choosing a machine's package, expanding endpoint URLs,
 * marking a program file with its kind, version and target, and telling from a program's header
 * which processor it was built for. Tables drive the version, manifest and header checks through
 * parameterized fixtures, and plain tests cover the rest. Much error text is compared word for
 * word, so rewording a message means changing the expectations here. The marker tests work on
 * temporary files and on a copy of the running test binary, which carries a marker itself; that
 * copy is also started, with an environment variable that CurrentKind reads.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>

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
  // Becomes the last part of the test's name through the lambda at the end of the table, so it
  // must be unique in its table and use only letters, digits and underscores, as GoogleTest
  // requires.
  const char* name;
  const char* text;
  bool valid;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be shown as a dump of the struct's raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class UpdaterVersionParse : public testing::TestWithParam<ParseCase> {};

// The text of a valid case serves as both input and expected output, so a parser that quietly
// normalised its input would fail here even though it accepted the right texts.
TEST_P(UpdaterVersionParse, AcceptsOnlySemVer) {
  auto v = Version::parse(GetParam().text);
  EXPECT_EQ(v.has_value(), GetParam().valid);
  if (v) {
    EXPECT_EQ(v->to_string(), GetParam().text);  // strict parsing round-trips
  }
}

// The numeric limit is tested on both sides: 18446744073709551615 is the largest unsigned 64-bit
// value and parses, one more is refused rather than wrapped. Leading zeros are refused in the core
// and in numeric pre-release identifiers (`01.2.3`, `1.2.3-01`) but allowed in build metadata
// (`+001`), which also has to keep them when printed.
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

// A pair in which `lower` must sort strictly before `higher`; swapping the two texts makes the
// case fail.
struct OrderCase {
  const char* name;
  const char* lower;
  const char* higher;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class UpdaterVersionOrder : public testing::TestWithParam<OrderCase> {};

// Numeric identifiers compare by value at any length. The pair in `huge_numeric_identifier` is too
// large for 64 bits, and text order would put the nines last, yet the number with one digit more
// must win. Build metadata takes part as the last tie-breaker, which goes beyond SemVer
// precedence, where it is ignored: `0.1.7+2` sorts before `0.1.7+10`.
TEST_P(UpdaterVersionOrder, FollowsPrecedence) {
  auto lower = Version::parse(GetParam().lower);
  auto higher = Version::parse(GetParam().higher);
  // Stops the test here when a table text does not parse, since the lines below dereference both
  // values.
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

// A plain TEST can share its suite name with the fixture class because the parameterized cases are
// registered under the instantiation's prefix, as `Table/UpdaterVersionParse`.
TEST(UpdaterVersionParse, SplitsIntoParts) {
  const auto v = Version::parse("1.20.300-beta.1+abc.7");
  ASSERT_TRUE(v.has_value());
  // The parentheses around the braced value are needed: the preprocessor does not treat braces as
  // grouping, so the commas inside would otherwise split the macro's arguments. Identifiers are
  // kept as text, so the numeric `1` of `beta.1` is the string "1".
  EXPECT_EQ(*v, (Version{.major = 1,
                         .minor = 20,
                         .patch = 300,
                         .pre_release = {"beta", "1"},
                         .build = {"abc", "7"}}));
  // The first version has both a pre-release and build metadata, 0.1.7 has neither.
  EXPECT_FALSE(v->is_core());
  EXPECT_TRUE(Version::parse("0.1.7")->is_core());
}

// Equality has to agree with the ordering above: since build metadata orders two versions,
// versions that differ just in it must not be equal.
TEST(UpdaterVersionOrder, EqualOnlyWhenEveryPartIs) {
  EXPECT_EQ(*Version::parse("0.1.7-rc.1+linux.2"), *Version::parse("0.1.7-rc.1+linux.2"));
  EXPECT_NE(*Version::parse("0.1.7+linux.2"), *Version::parse("0.1.7"));
}

// ---- Release manifests -------------------------------------------------------------------

struct ManifestCase {
  // Used as the test's name, under the same rules as in ParseCase.
  const char* name;
  const char* body;
  const char* error;  // nullptr: valid
};

void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.name; }

class UpdaterManifest : public testing::TestWithParam<ManifestCase> {};

// An expected error is matched as a whole, not by a fragment, so each faulty body must be reported
// with exactly that message, including which field is at fault.
TEST_P(UpdaterManifest, ValidatesEveryKey) {
  auto m = shell::updater::parse_manifest_text(GetParam().body);
  if (GetParam().error) {
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), GetParam().error);
  } else {
    ASSERT_TRUE(m.has_value()) << m.error();
  }
}

// An absent field and a field of the wrong type give different errors: with no `version` it "was
// not set", while the number 8 "is not a semantic version". A null for `notes` or `pub_date`
// counts as absent, so that body stays valid. A fault inside `platforms` also names the platform's
// key.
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
  // `extra` is a key the parser has no field for; it is there to show that it survives in `raw`.
  const char* body = R"({"version":"0.2.0","notes":"Fixes","pub_date":"2026-12-01T10:00:00.5+09:00",
                         "url":"https://x/p","signature":"c2ln","extra":{"a":1}})";
  auto m = shell::updater::parse_manifest_text(body);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->version.to_string(), "0.2.0");
  EXPECT_EQ(m->notes, "Fixes");
  // The date is kept as the text that was sent, with its fraction and offset, and is not converted
  // to UTC.
  EXPECT_EQ(m->pub_date, "2026-12-01T10:00:00.5+09:00");
  // Compared as JSON values, so spacing and key order in the body do not matter, but a dropped key
  // would.
  EXPECT_EQ(m->raw, json::parse(body));
}

TEST(UpdaterManifest, Rfc3339DateTimes) {
  // The accepted forms include lower-case `t` and `z`, a leap day in 2024, the leap second 60 and
  // a fraction of a second.
  for (const char* good : {"2026-12-01T10:00:00Z", "2026-12-01t10:00:00z", "2024-02-29T23:59:60.123-05:30",
                           "1999-12-31T00:00:00+00:00"})
    EXPECT_TRUE(shell::updater::is_rfc3339_date_time(good)) << good;
  // Most of these are one step from a valid form: a space for the `T`, no offset, 29 February in a
  // year that is not a leap year, hour 24, a point without digits, an offset without its colon, a
  // trailing blank, and an offset hour of 24.
  for (const char* bad : {"2026-12-01", "2026-12-01 10:00:00Z", "2026-12-01T10:00:00", "2023-02-29T10:00:00Z",
                          "2026-13-01T10:00:00Z", "2026-12-01T24:00:00Z", "2026-12-01T10:00:00.Z",
                          "2026-12-01T10:00:00+0900", "2026-12-01T10:00:00Z ", "2026-12-01T10:00:00+24:00"})
    EXPECT_FALSE(shell::updater::is_rfc3339_date_time(bad)) << bad;
}

// ---- Choosing this machine's package ------------------------------------------------------

shell::updater::ReleaseManifest platforms_manifest() {
  // Each entry has its own URL, so a test can tell from the URL which key was chosen. The tests
  // below rely on what is absent too: there is no rpm key and nothing for aarch64.
  return *shell::updater::parse_manifest_text(R"({"version":"0.1.8","platforms":{
      "linux-x86_64-deb":{"url":"https://x/deb","signature":"a"},
      "linux-x86_64":{"url":"https://x/tar","signature":"b"},
      "darwin-x86_64":{"url":"https://x/mac","signature":"c"}}})");
}

TEST(UpdaterTargets, KindSpecificKeyFirstThenOsAndArch) {
  // The list is in order of preference, and select_package takes the first key that the manifest
  // has.
  auto keys = shell::updater::fallback_targets("linux", "x86_64", "deb");
  EXPECT_EQ(keys, (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
  auto m = platforms_manifest();
  EXPECT_EQ(shell::updater::select_package(m, keys, std::nullopt)->url, "https://x/deb");
  // The manifest has no `linux-x86_64-rpm`, so the search moves on to `linux-x86_64` and gives the
  // tarball.
  auto rpm = shell::updater::fallback_targets("linux", "x86_64", "rpm");
  EXPECT_EQ(shell::updater::select_package(m, rpm, std::nullopt)->url, "https://x/tar");
}

TEST(UpdaterTargets, NamedTargetIsTheOnlyKeyTried) {
  auto m = platforms_manifest();
  auto keys = shell::updater::fallback_targets("linux", "x86_64", "deb");
  // The fallback keys are all for Linux, yet the darwin package is returned: a named target
  // replaces the list instead of being added to it.
  EXPECT_EQ(shell::updater::select_package(m, keys, "darwin-x86_64")->url, "https://x/mac");
  // Both fallback keys exist in this manifest, so success here would mean that a missing named
  // target had silently fallen back to another package.
  auto missing = shell::updater::select_package(m, keys, "linux-aarch64");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "the platform `linux-aarch64` was not found in the response `platforms` object");
}

TEST(UpdaterTargets, NoFallbackPresent) {
  auto m = platforms_manifest();
  auto keys = shell::updater::fallback_targets("linux", "aarch64", "app");
  auto missing = shell::updater::select_package(m, keys, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  // The message lists the keys in the order they were tried, which ties it to the order that
  // fallback_targets returns.
  EXPECT_EQ(missing.error(),
            "None of the fallback platforms `[\"linux-aarch64-app\", \"linux-aarch64\"]` were found in the response "
            "`platforms` object");
}

TEST(UpdaterTargets, UniversalPackageServesAnyTarget) {
  auto m = *shell::updater::parse_manifest_text(R"({"version":"1.0.0","url":"https://x/all","signature":"s"})");
  // With `url` and `signature` at the top level there is no platform to look up, so neither the
  // empty key list nor an unlisted target name makes the selection fail.
  EXPECT_EQ(shell::updater::select_package(m, {}, "windows-x86-msi")->url, "https://x/all");
}

TEST(UpdaterTargets, EndpointPlaceholders) {
  using shell::updater::expand_endpoint;
  // All four placeholders at once, one of them in the query string, where it is replaced just as
  // in the path.
  EXPECT_EQ(expand_endpoint("https://u/{{target}}/{{arch}}/{{current_version}}?k={{bundle_type}}", "0.1.7-rc.1",
                            "linux", "x86_64", "deb"),
            "https://u/linux/x86_64/0.1.7-rc.1?k=deb");
  // Braces may arrive percent-encoded, as URL encoders write them, so `%7B%7B` and `%7b%7b` have
  // to be recognised like `{{`, in either case of the hex digits.
  EXPECT_EQ(expand_endpoint("https://u/%7B%7Btarget%7D%7D/%7b%7bcurrent_version%7d%7d", "0.1.7", "linux", "x86_64",
                            "app"),
            "https://u/linux/0.1.7");
  // A page-named target cannot change the URL's structure.
  EXPECT_EQ(expand_endpoint("https://u/{{target}}", "0.1.7", "../x?y#z", "x86_64", "app"),
            "https://u/..%2Fx%3Fy%23z");
  // An endpoint without placeholders comes back unchanged.
  EXPECT_EQ(expand_endpoint("https://u/api/desktop/updates/stable", "0.1.7", "linux", "x86_64", "app"),
            "https://u/api/desktop/updates/stable");
}

// ---- Package marker ----------------------------------------------------------------------

// Run as built this reports "app"; PackagingStepMarksACopy runs a marked copy of this very
// program with the kind it expects in the environment.
TEST(UpdaterPackageMarker, CurrentKind) {
  // Null when the variable is not set, which is the ordinary run and stands for "app".
  const char* expected = std::getenv("VORNIX_TEST_EXPECTED_BUNDLE_TYPE");
  EXPECT_EQ(shell::updater::current_package_kind(updater_test::package_kind()),
            expected ? expected : "app");
  // The kind is read by two routes that must agree: above from the record in this process's
  // memory, here by searching the program's file for the tags.
  auto marker = shell::updater::read_package_marker(updater_test::package_kind(),
                                                    std::filesystem::path("/proc/self/exe"));
  ASSERT_TRUE(marker.has_value()) << marker.error();
  EXPECT_EQ(marker->kind, expected ? expected : "app");
}

// Markers are found by the tags of the record handed in, whatever their length: another
// program's tags find none of this one's markers, and no record finds nothing.
TEST(UpdaterPackageMarker, FoundByTheTagsOfTheRecord) {
  namespace su = shell::updater;
  // The bytes are volatile so that the compiler cannot fold reads of them into constants. This
  // record also ends up in the test binary, but its tags differ, so searches for the program's own
  // marker pass over it.
  [[gnu::used]] static volatile const auto other =
      su::package_kind_bytes("__OTHER_KIND__=", "__OTHER_TARGET_TAG__=");
  // An empty kind slot reads as "app", and so does a record with nothing in it on the next line.
  EXPECT_EQ(su::current_package_kind(other.record()), "app");
  EXPECT_EQ(su::current_package_kind({}), "app");

  updater_test::TempDir dir;
  auto ours = dir / "ours";
  updater_test::write_text(
      ours, "head" + updater_test::marker_record("deb", "1.2.3", "linux-x86_64-deb"));
  EXPECT_FALSE(su::read_package_marker(other.record(), ours).has_value());
  EXPECT_FALSE(su::read_package_marker({}, ours).has_value());
  EXPECT_FALSE(
      su::mark_package(other.record(), ours, "rpm", "1.2.4", "linux-x86_64-rpm").has_value());
  // Read again after the refused marking to show that it left the file's marker as it was.
  EXPECT_EQ(su::read_package_marker(updater_test::package_kind(), ours)->kind, "deb");

  // Copied one byte at a time because a std::string cannot be built directly from volatile bytes.
  std::string record(sizeof other.bytes, '\0');
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = other.bytes[i];
  auto theirs = dir / "theirs";
  updater_test::write_text(theirs, "head" + record + "tail");
  EXPECT_FALSE(su::read_package_marker(updater_test::package_kind(), theirs).has_value());
  // The value returned is the number of records that were rewritten.
  ASSERT_EQ(su::mark_package(other.record(), theirs, "rpm", "1.2.4", "linux-x86_64-rpm").value(),
            1u);
  auto marked = su::read_package_marker(other.record(), theirs);
  ASSERT_TRUE(marked.has_value()) << marked.error();
  EXPECT_EQ(marked->kind, "rpm");
  EXPECT_EQ(marked->version->to_string(), "1.2.4");
  EXPECT_EQ(marked->target, "linux-x86_64-rpm");
  // The text behind the record must survive, which shows that writing the target did not run past
  // the end of its slot.
  EXPECT_TRUE(updater_test::read_text(theirs).ends_with("tail"));
}

TEST(UpdaterPackageMarker, PackagingStepMarksACopy) {
  namespace su = shell::updater;
  updater_test::TempDir dir;
  auto copy = dir / "program";
  // Marking is done on a copy because Linux refuses to open a running executable for writing. The
  // copy keeps the file's permissions, so it can be started further down.
  std::filesystem::copy_file("/proc/self/exe", copy);
  auto as_built = su::read_package_marker(updater_test::package_kind(), copy);
  ASSERT_TRUE(as_built.has_value()) << as_built.error();
  EXPECT_EQ(as_built->kind, "app");
  EXPECT_FALSE(as_built->version.has_value());
  EXPECT_FALSE(as_built->target.has_value());

  // Exactly one record must match. A second complete marker in this binary, for example from a
  // string literal that spells out a whole record, could raise the count and break this check.
  ASSERT_EQ(su::mark_package(updater_test::package_kind(), copy, "deb", "0.2.0-rc.1+build.7",
                             "linux-x86_64-deb")
                .value(),
            1u);
  auto marked = su::read_package_marker(updater_test::package_kind(), copy);
  ASSERT_TRUE(marked.has_value()) << marked.error();
  EXPECT_EQ(marked->kind, "deb");
  ASSERT_TRUE(marked->version.has_value());
  EXPECT_EQ(marked->version->to_string(), "0.2.0-rc.1+build.7");
  EXPECT_EQ(marked->target, "linux-x86_64-deb");
  // The marked program reads the kind from its own image.
  EXPECT_EQ(std::system(("VORNIX_TEST_EXPECTED_BUNDLE_TYPE=deb " + updater_test::quote(copy) +
                         " --gtest_filter=UpdaterPackageMarker.CurrentKind >/dev/null 2>&1")
                            .c_str()),
            0);

  // The tarball's kind leaves the kind slot empty and still records the version and target.
  ASSERT_TRUE(su::mark_package(updater_test::package_kind(), copy, "app", "0.1.9", "linux-aarch64")
                  .has_value());
  // The copy already held `0.2.0-rc.1+build.7`, so reading back exactly `0.1.9` also shows that
  // the rest of the longer old version was cleared from the slot.
  marked = su::read_package_marker(updater_test::package_kind(), copy);
  EXPECT_EQ(marked->kind, "app");
  EXPECT_EQ(marked->version->to_string(), "0.1.9");
  EXPECT_EQ(marked->target, "linux-aarch64");

  // Refusals change nothing.
  std::string before = updater_test::read_text(copy);
  struct Refusal {
    const char* kind;
    // A std::string, unlike its neighbours, because one case builds its version at run time.
    std::string version;
    const char* target;
    const char* error;
  };
  // The over-long version is valid SemVer but has 6 + 70 = 76 characters for a slot of 64, so it
  // must be refused rather than cut. The other cases pair a good kind with another kind's target,
  // or use a target that is no key at all, such as one with the suffix `-app` or the architecture
  // name `arm64`.
  for (const auto& r : {
           Refusal{"app/../x", "0.2.0", "linux-x86_64", "unknown package kind `app/../x`"},
           Refusal{"deb", "v0.2.0", "linux-x86_64-deb", "`v0.2.0` is not a semantic version"},
           Refusal{"deb", "1.0.0-" + std::string(70, 'a'), "linux-x86_64-deb", "is longer than"},
           Refusal{"deb", "0.2.0", "linux-x86_64", "is not one of the kind `deb`"},
           Refusal{"app", "0.2.0", "linux-x86_64-deb", "is not one of the kind `app`"},
           Refusal{"app", "0.2.0", "linux-x86_64-app", "is not a target key"},
           Refusal{"app", "0.2.0", "linux-arm64", "is not a target key"},
           Refusal{"app", "0.2.0", "", "is not a target key"},
       }) {
    auto refused =
        su::mark_package(updater_test::package_kind(), copy, r.kind, r.version, r.target);
    ASSERT_FALSE(refused.has_value()) << r.kind << " " << r.target;
    // Matches a fragment, as the table holds just the telling part of most messages.
    EXPECT_NE(refused.error().find(r.error), std::string::npos) << refused.error();
  }
  EXPECT_EQ(updater_test::read_text(copy), before);

  auto plain = dir / "plain";
  updater_test::write_text(plain, "no marker here");
  EXPECT_FALSE(
      su::mark_package(updater_test::package_kind(), plain, "deb", "0.2.0", "linux-x86_64-deb")
          .has_value());
  EXPECT_FALSE(su::read_package_marker(updater_test::package_kind(), plain).has_value());
}

// A record that straddles the scanner's read chunks, records whose slots hold something other
// than a kind, a version and a target of that kind, which are left alone, and a record made before
// the target slot existed, which reads without a target and takes none.
TEST(UpdaterPackageMarker, RecordsAnywhereInTheFile) {
  namespace su = shell::updater;
  updater_test::TempDir dir;
  // The literal stops before the `=`, which is added at run time, so the literal alone is not the
  // complete tag. The same is done for the target tag below. PackagingStepMarksACopy depends on
  // this binary holding a single marker of its own.
  std::string prefix = "__VORNIX_BUNDLE_TYPE__";
  prefix += '=';
  std::string tag = "__VORNIX_TARGET__";
  tag += '=';
  // Lays out a record by hand: 23 bytes of kind tag, 16 of kind, 64 of version, 18 of target tag
  // and 32 of target, 153 in all. The offsets and lengths below depend on that sum.
  auto record = [&](std::string kind, std::string version, std::string target) {
    kind.resize(16, '\0');
    version.resize(64, '\0');
    target.resize(32, '\0');
    return prefix + kind + version + tag + target;
  };
  std::string bytes(1 << 20, 'x');
  // An unknown kind with intact tags: finding the tags is not enough for a record to be marked.
  bytes.replace(10, 153, record("nonsense", "", ""));
  bytes.replace(300, 153, record("deb", "1.0.0", "linux-x86_64"));  // a target of another kind
  // Begins 50 bytes before the 1 MiB boundary, so the boundary falls 11 bytes into the version
  // slot (23 + 16 + 11). The string has just 50 bytes left to replace, so it grows by the other
  // 103.
  bytes.replace((1 << 20) - 50, 153, record("", "", ""));  // crosses the first 1 MiB chunk's end
  // Puts data behind the record, so that it is not the last thing in the file.
  bytes += std::string(200, 'y');
  auto file = dir / "program";
  updater_test::write_text(file, bytes);
  // The file holds three records, and the count of 1 says that just the empty one was taken.
  ASSERT_EQ(su::mark_package(updater_test::package_kind(), file, "rpm", "3.4.5", "linux-x86_64-rpm")
                .value(),
            1u);
  auto marked = su::read_package_marker(updater_test::package_kind(), file);
  ASSERT_TRUE(marked.has_value()) << marked.error();
  EXPECT_EQ(marked->kind, "rpm");
  EXPECT_EQ(marked->version->to_string(), "3.4.5");
  EXPECT_EQ(marked->target, "linux-x86_64-rpm");
  std::string after = updater_test::read_text(file);
  EXPECT_EQ(after.substr(10, 153), record("nonsense", "", ""));
  EXPECT_EQ(after.substr(300, 153), record("deb", "1.0.0", "linux-x86_64"));
  EXPECT_EQ(after.substr((1 << 20) - 50, 153), record("rpm", "3.4.5", "linux-x86_64-rpm"));
  // Marking overwrites bytes in place; a change of length would shift everything behind the
  // record.
  EXPECT_EQ(after.size(), bytes.size());

  // The record of an older program, last in its file.
  std::string old_record = record("deb", "0.1.7", "");
  // Cuts the record to 103 bytes, dropping the 18-byte target tag and the 32-byte target slot.
  old_record.resize(23 + 16 + 64);
  auto old_program = dir / "old-program";
  // With the record last, the file ends where a target tag would begin, so the reader must cope
  // with the end of the file there.
  updater_test::write_text(old_program, "old\n" + old_record);
  auto old_marker = su::read_package_marker(updater_test::package_kind(), old_program);
  ASSERT_TRUE(old_marker.has_value()) << old_marker.error();
  EXPECT_EQ(old_marker->kind, "deb");
  EXPECT_EQ(old_marker->version->to_string(), "0.1.7");
  EXPECT_FALSE(old_marker->target.has_value());
  // The new version would fit its slot, but the target has nowhere to go, so the whole marking is
  // refused and the old version stays.
  auto refused = su::mark_package(updater_test::package_kind(), old_program, "deb", "0.1.8",
                                  "linux-x86_64-deb");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("without a target slot"), std::string::npos) << refused.error();
  EXPECT_EQ(updater_test::read_text(old_program), "old\n" + old_record);
}

TEST(UpdaterPackageTarget, KeysOfEveryKind) {
  namespace su = shell::updater;
  // The kind "app" adds no suffix; other kinds are appended to the operating system and
  // architecture.
  EXPECT_EQ(su::package_target("linux", "x86_64", "app"), "linux-x86_64");
  EXPECT_EQ(su::package_target("linux", "x86_64", "deb"), "linux-x86_64-deb");
  EXPECT_EQ(su::package_target("darwin", "x86_64", "app"), "darwin-x86_64");
  // Parsing a key and building it again must give the same key, so the two functions have to
  // change together when a kind or architecture is added.
  for (const char* key : {"linux-x86_64", "linux-x86_64-deb", "linux-x86-rpm", "darwin-aarch64",
                          "windows-arm-nsis", "linux-aarch64-appimage"}) {
    auto parts = su::parse_package_target(key);
    ASSERT_TRUE(parts.has_value()) << key;
    EXPECT_EQ(su::package_target(parts->os, parts->arch, parts->kind), key);
  }
  EXPECT_EQ(su::parse_package_target("linux-x86_64-deb")->kind, "deb");
  // `x86` is also the beginning of `x86_64`, so the architecture has to be matched as a whole
  // name.
  EXPECT_EQ(su::parse_package_target("linux-x86")->arch, "x86");
  // `linux-x86_64-app` is refused because that kind is written without a suffix; accepting it
  // would give one package two keys. Matching is exact, so a capital letter or a trailing blank
  // also fails.
  for (const char* bad : {"", "linux", "linux-", "linux-x86_64-", "linux-x86_64-app",
                          "linux-x86_64-zip", "linux-amd64", "freebsd-x86_64", "Linux-x86_64",
                          "linux-x86_64-deb-deb", "linux-x86_64 "})
    EXPECT_FALSE(su::parse_package_target(bad).has_value()) << bad;
}

// ---- Executable headers ------------------------------------------------------------------

std::string u32_be(std::uint32_t v) {
  // Most significant byte first: 0xcafebabe becomes ca fe ba be. Each cast keeps the low eight
  // bits of the shifted value.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string u32_le(std::uint32_t v) {
  // Least significant byte first: 0xfeedfacf becomes cf fa ed fe.
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}
std::string mach_o(std::uint32_t cpu) {
  // The 32 bytes of a 64-bit Mach-O header: magic, CPU type and 24 bytes left at zero. In contrast
  // to a universal file's header, its numbers are little-endian here.
  return u32_le(0xfeedfacf) + u32_le(cpu) + std::string(24, '\0');
}
std::string universal(std::initializer_list<std::uint32_t> cpus) {
  // A big-endian header of magic and entry count, then 20 bytes for each CPU, of which just the
  // CPU type is filled in. Two CPUs make 8 + 2 * 20 = 48 bytes.
  std::string out = u32_be(0xcafebabe) + u32_be(static_cast<std::uint32_t>(cpus.size()));
  for (auto cpu : cpus) out += u32_be(cpu) + std::string(16, '\0');
  return out;
}

struct MachineCase {
  const char* name;
  // A std::string rather than a C string, because the headers contain zero bytes that would end
  // one early.
  std::string bytes;
  // The system and architecture to check the file against, which in the refused cases differ from
  // what the file was built for.
  const char* os;
  const char* arch;
  const char* error;  // nullptr: runs there
};

void PrintTo(const MachineCase& c, std::ostream* os) { *os << c.name; }

class UpdaterExecutableMachine : public testing::TestWithParam<MachineCase> {};

TEST_P(UpdaterExecutableMachine, FromTheHeader) {
  const MachineCase& c = GetParam();
  updater_test::TempDir dir;
  updater_test::write_text(dir / "program", c.bytes);
  // The check takes an open descriptor and not a path, so the test opens the file and closes it
  // itself.
  int fd = open((dir / "program").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto result = shell::updater::check_executable_machine(fd, c.os, c.arch);
  // Closed before the assertions, as a failing ASSERT returns from the test at once and would
  // leave the descriptor open.
  close(fd);
  if (!c.error) {
    EXPECT_TRUE(result.has_value()) << result.error();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

std::string big_endian_elf() {
  std::string header = updater_test::elf_header(183);
  // Byte 5 gives the byte order, and 2 means big-endian, so the machine field has to be turned
  // round as well: bytes 00 b7 are 183 in that order, but would be 46848 if read as little-endian.
  header[5] = 2;
  header[18] = 0;
  header[19] = static_cast<char>(183);
  return header;
}

// A universal file passes if one of its CPUs fits; otherwise the error lists them all, with a CPU
// it has no name for in hex (18 as 0x12). Java class files share the magic 0xcafebabe, so
// `class_file_on_darwin` must be refused although it starts like a universal file. A file that
// holds just the four magic bytes of ELF is too short to count as one.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdaterExecutableMachine,
    testing::Values(
        MachineCase{"elf_x86_64", updater_test::elf_header(62), "linux", "x86_64", nullptr},
        MachineCase{"elf_aarch64", updater_test::elf_header(183), "linux", "aarch64", nullptr},
        MachineCase{"elf_aarch64_on_x86_64", updater_test::elf_header(183), "linux", "x86_64",
                    "the update package's program is built for aarch64, not x86_64"},
        MachineCase{"elf_x86_on_x86_64", updater_test::elf_header(3), "linux", "x86_64",
                    "the update package's program is built for x86, not x86_64"},
        MachineCase{"elf_riscv", updater_test::elf_header(243), "linux", "x86_64",
                    "the update package's program is built for ELF machine 243 (64-bit), not "
                    "x86_64"},
        MachineCase{"elf_big_endian", big_endian_elf(), "linux", "aarch64",
                    "the update package's program is built for ELF machine 183 (64-bit, "
                    "big-endian), not aarch64"},
        MachineCase{"script", "#!/bin/sh\necho hello\n", "linux", "x86_64",
                    "the update package's program is not an ELF executable"},
        MachineCase{"truncated_elf", "\x7f" "ELF", "linux", "x86_64",
                    "the update package's program is not an ELF executable"},
        MachineCase{"mach_o_on_linux", mach_o(0x01000007), "linux", "x86_64",
                    "the update package's program is not an ELF executable"},
        MachineCase{"mach_o_x86_64", mach_o(0x01000007), "darwin", "x86_64", nullptr},
        MachineCase{"mach_o_arm64", mach_o(0x0100000c), "darwin", "x86_64",
                    "the update package's program is built for aarch64, not x86_64"},
        MachineCase{"universal_with_x86_64", universal({0x0100000c, 0x01000007}), "darwin",
                    "x86_64", nullptr},
        MachineCase{"universal_without_x86_64", universal({0x0100000c, 18}), "darwin", "x86_64",
                    "the update package's program is built for aarch64, Mach-O CPU 0x12, not "
                    "x86_64"},
        MachineCase{"elf_on_darwin", updater_test::elf_header(62), "darwin", "x86_64",
                    "the update package's program is not a Mach-O executable"},
        MachineCase{"class_file_on_darwin", u32_be(0xcafebabe) + u32_be(0x00000041), "darwin",
                    "x86_64", "the update package's program is not a Mach-O executable"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
