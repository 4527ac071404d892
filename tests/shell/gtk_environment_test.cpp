/*
 * Checks what the GTK shell works out from its surroundings: page languages from locale variables,
 * a scheme from an origin, the hosts for a test certificate, and whether bubblewrap can run. The
 * language rows reach the code through a lookup callback, so the test leaves the process
 * environment unchanged. The probe rows write small shell scripts into a temporary directory and
 * hand over their paths in place of installed tools. Both tables are parameterized tests whose row
 * names become part of the test names.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "environment.hpp"
#include "temp_dir.hpp"

namespace {

struct LocaleCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::vector<std::string> languages;
};

class PreferredLanguages : public testing::TestWithParam<LocaleCase> {};

TEST_P(PreferredLanguages, FromTheUsersLocale) {
  const auto& env = GetParam().env;
  // Answers like the C getenv, with null for a variable that is not set. The pointer goes into the
  // parameter's own map, so it stays valid for the whole call.
  auto getenv = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  EXPECT_EQ(shell::gtk::preferred_languages(getenv), GetParam().languages);
}

// The codeset and modifier are cut and the underscore becomes a hyphen: de_DE.UTF-8@euro gives
// de-DE. LANGUAGE is split at its colons and hides LANG, so ko_KR:ko:en gives three entries
// without en-US. An LC_ALL of C is passed over in favour of LANG, and when no usable language
// remains the answer is en-US. Row names must be unique and hold no spaces or hyphens, as
// GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Table, PreferredLanguages,
    testing::Values(
        LocaleCase{"LangWithCodeset", {{"LANG", "ko_KR.UTF-8"}}, {"ko-KR"}},
        LocaleCase{"Modifier", {{"LANG", "de_DE.UTF-8@euro"}}, {"de-DE"}},
        LocaleCase{"LanguageList",
                   {{"LANGUAGE", "ko_KR:ko:en"}, {"LANG", "en_US.UTF-8"}},
                   {"ko-KR", "ko", "en"}},
        LocaleCase{"LcAllBeatsLang", {{"LC_ALL", "fr_FR.UTF-8"}, {"LANG", "en_US"}}, {"fr-FR"}},
        LocaleCase{"LcMessages", {{"LC_MESSAGES", "ja_JP"}, {"LANG", "en_US"}}, {"ja-JP"}},
        LocaleCase{"CLocaleSkipped", {{"LC_ALL", "C"}, {"LANG", "ko_KR.UTF-8"}}, {"ko-KR"}},
        LocaleCase{"CUtf8IsNoLanguage", {{"LANG", "C.UTF-8"}}, {"en-US"}},
        LocaleCase{"PosixOnly", {{"LANG", "POSIX"}}, {"en-US"}},
        LocaleCase{"Nothing", {}, {"en-US"}},
        LocaleCase{"Garbage", {{"LANG", "../../x y"}}, {"en-US"}}),
    [](const testing::TestParamInfo<LocaleCase>& info) { return info.param.name; });

// The scheme comes back in lower case. The result is empty when there is no "://", when nothing
// stands before it, or when a space makes the scheme invalid.
TEST(AssetScheme, FromTheOrigin) {
  EXPECT_EQ(shell::gtk::scheme_of_origin("app://localhost"), "app");
  EXPECT_EQ(shell::gtk::scheme_of_origin("App://localhost"), "app");
  EXPECT_EQ(shell::gtk::scheme_of_origin("localhost"), "");
  EXPECT_EQ(shell::gtk::scheme_of_origin("://x"), "");
  EXPECT_EQ(shell::gtk::scheme_of_origin("a b://x"), "");
}

// Input order is kept, and a bare ".test" with no label before it is dropped along with the
// product names, so the second list shrinks from six entries to two.
TEST(TestCertificateHosts, OnlyReservedTestNames) {
  EXPECT_EQ(shell::gtk::test_certificate_hosts(
                {"hub.vornix.test", "vornix.test", "other.vornix.test", "elsewhere.test"}),
            (std::vector<std::string>{"hub.vornix.test", "vornix.test", "other.vornix.test",
                                      "elsewhere.test"}));
  // A product host name is never given the test authority's certificate; a repeat counts once.
  EXPECT_EQ(shell::gtk::test_certificate_hosts({"hub.vornix.app", "vornix.app", "other.vornix.test",
                                                "other.vornix.test", ".test", "elsewhere.test"}),
            (std::vector<std::string>{"other.vornix.test", "elsewhere.test"}));
}

}  // namespace

namespace {

// The probe's answer comes from a trial run of the bubblewrap it is given (stand-ins exit with a
// chosen status). Whether asked or not, the probe leaves no child behind.
struct ProbeCase {
  const char* name;
  std::optional<int> bwrap_status;  // nullopt: no bwrap at all
  bool proxy;                       // xdg-dbus-proxy installed
  bool ask;
  bool expected;
};

class SandboxProbeTest : public testing::TestWithParam<ProbeCase> {};

// The temporary stream closes at the end of its statement, so the script is fully written before
// anything runs it. Without the owner's execute bit, starting it would fail whatever status it was
// meant to return.
void write_tool(const std::filesystem::path& path, int status) {
  std::ofstream(path) << "#!/bin/sh\nexit " << status << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST_P(SandboxProbeTest, AnswersFromBubblewrapsTrialRun) {
  const auto& c = GetParam();
  test_support::TempDir bin("probe");
  // Tests whether a status is present, not its value: 0 still writes a script, and only nullopt
  // leaves the path without a file.
  if (c.bwrap_status) write_tool(bin / "bwrap", *c.bwrap_status);
  if (c.proxy) write_tool(bin / "xdg-dbus-proxy", 0);
  {
    // The probe lives in its own block so that its destructor has run before the check for
    // children. In the never_asked row that is the only chance to clean up.
    shell::gtk::SandboxProbe probe((bin / "bwrap").string(), (bin / "xdg-dbus-proxy").string());
    if (c.ask) {
      EXPECT_EQ(probe.can_run(), c.expected);
      EXPECT_EQ(probe.can_run(), c.expected);  // asked again: the same answer
    }
  }
  errno = 0;
  // Waits for any child without blocking: a running child would give 0 and an unreaped one its
  // process id. Only -1 with ECHILD means there are none, and errno is cleared first so an old
  // value cannot pass for it.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SandboxProbeTest,
    testing::Values(ProbeCase{"runs", 0, true, true, true},
                    ProbeCase{"fails", 1, true, true, false},
                    ProbeCase{"no_proxy", 0, false, true, false},
                    ProbeCase{"no_bwrap", std::nullopt, true, true, false},
                    ProbeCase{"never_asked", 0, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
