#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "environment.hpp"

namespace {

struct LocaleCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::vector<std::string> languages;
};

class PreferredLanguages : public testing::TestWithParam<LocaleCase> {};

TEST_P(PreferredLanguages, FromTheUsersLocale) {
  const auto& env = GetParam().env;
  auto getenv = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  EXPECT_EQ(shell::gtk::preferred_languages(getenv), GetParam().languages);
}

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

TEST(AssetScheme, FromTheOrigin) {
  EXPECT_EQ(shell::gtk::scheme_of_origin("app://localhost"), "app");
  EXPECT_EQ(shell::gtk::scheme_of_origin("App://localhost"), "app");
  EXPECT_EQ(shell::gtk::scheme_of_origin("localhost"), "");
  EXPECT_EQ(shell::gtk::scheme_of_origin("://x"), "");
  EXPECT_EQ(shell::gtk::scheme_of_origin("a b://x"), "");
}

TEST(TestCertificateHosts, OnlyReservedTestNames) {
  EXPECT_EQ(shell::gtk::test_certificate_hosts("hub.vornix.test", "vornix.test"),
            (std::vector<std::string>{"hub.vornix.test", "vornix.test", "other.vornix.test",
                                      "elsewhere.test"}));
  // A product host name is never given the test authority's certificate.
  EXPECT_EQ(shell::gtk::test_certificate_hosts("hub.vornix.app", "vornix.app"),
            (std::vector<std::string>{"other.vornix.test", "elsewhere.test"}));
}

}  // namespace
