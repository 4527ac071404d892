/*
 * Checks four URL predicates side by side, so that each row fixes how they answer together for the
 * same URL. A row's pattern is expanded, parsed once and given to all four, and each answer is
 * compared with its own column. In the tables a URL that is not an app URL fails the other three
 * as well, and a start or login URL is also one for the system browser. The first table holds the
 * main decisions and the second the edges of case, encoding, ports and repeated keys.
 */
#include "rules/url_predicates.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "settings_text.hpp"

namespace {

using rules_test::expand;

// The four flags are positional in the rows, in the order app, start, login, browser; reordering
// these members would silently change what each row means.
struct PredicateCase {
  std::string_view name;
  std::string_view url;
  // Expected is_allowed_app_url: https on the hub or the service domain, with any port. Plain
  // http, other sub-domains and a host with a trailing dot do not qualify.
  bool app;
  // Expected is_desktop_auth_start_url: the hub host only, not the service domain, and the exact
  // path. A query is ignored, but a trailing slash or capitals in the path make it false.
  bool start;
  // Expected is_desktop_auth_login_url: the hub's /login page whose callbackUrl resolves to a
  // start URL. For example https%3A%2F%2F{HUB}%2Fapi%2Fdesktop%2Fauth%2Fstart%3Fx%3D1 decodes to
  // the start URL with the query x=1 and counts, while /desktop does not.
  bool login;
  // Expected should_open_in_system_browser: true for start and login URLs, and also for /login
  // when the query is exactly desktopWeb=1. That last case leaves login false; adding &next=/
  // makes this false too.
  bool browser;
};

// Shows the pattern as written in the table when googletest prints the parameter.
void PrintTo(const PredicateCase& c, std::ostream* os) {
  *os << c.url;
}

// Carries no state; it only ties the two tables below to the one test body.
class UrlPredicates : public testing::TestWithParam<PredicateCase> {};

// All four checks are EXPECTs, so one run shows each column that a change has shifted, not just
// the first.
TEST_P(UrlPredicates, ClassifiesUrl) {
  const PredicateCase& c = GetParam();
  const std::string text = expand(c.url);
  const auto url = url::Url::parse(text);
  // An ASSERT, because the lines below dereference the optional.
  ASSERT_TRUE(url.has_value()) << text;
  EXPECT_EQ(rules::is_allowed_app_url(*url), c.app) << text;
  EXPECT_EQ(rules::is_desktop_auth_start_url(*url), c.start) << text;
  EXPECT_EQ(rules::is_desktop_auth_login_url(*url), c.login) << text;
  EXPECT_EQ(rules::should_open_in_system_browser(*url), c.browser) << text;
}

// The decision table the predicates are defined by.
INSTANTIATE_TEST_SUITE_P(
    DecisionTable, UrlPredicates,
    testing::Values(
        PredicateCase{"HubDesktop", "https://{HUB}/desktop", true, false, false, false},
        PredicateCase{"DomainPricing", "https://{DOMAIN}/pricing", true, false, false, false},
        PredicateCase{"HubWithPort", "https://{HUB}:8443/desktop", true, false, false, false},
        PredicateCase{"HubOverHttp", "http://{HUB}/desktop", false, false, false, false},
        PredicateCase{"OtherSubdomain", "https://other.{DOMAIN}/", false, false, false, false},
        PredicateCase{"StartWithQuery", "https://{HUB}/api/desktop/auth/start?state=abc", true,
                      true, false, true},
        PredicateCase{"StartOnDomain", "https://{DOMAIN}/api/desktop/auth/start", true, false,
                      false, false},
        PredicateCase{"LoginCallbackPath",
                      "https://{HUB}/login?callbackUrl=/api/desktop/auth/start", true, false, true,
                      true},
        PredicateCase{
            "LoginCallbackEncodedAbsolute",
            "https://{HUB}/"
            "login?callbackUrl=https%3A%2F%2F{HUB}%2Fapi%2Fdesktop%2Fauth%2Fstart%3Fx%3D1",
            true, false, true, true},
        PredicateCase{"LoginCallbackDesktop", "https://{HUB}/login?callbackUrl=/desktop", true,
                      false, false, false},
        PredicateCase{"LoginCallbackOnDomain",
                      "https://{HUB}/login?callbackUrl=https://{DOMAIN}/api/desktop/auth/start",
                      true, false, false, false},
        PredicateCase{"LoginCallbackProtocolRelativeOther",
                      "https://{HUB}/login?callbackUrl=//other.example/api/desktop/auth/start",
                      true, false, false, false},
        PredicateCase{"LoginDesktopWeb", "https://{HUB}/login?desktopWeb=1", true, false, false,
                      true},
        PredicateCase{"LoginDesktopWebAndMore", "https://{HUB}/login?desktopWeb=1&next=/", true,
                      false, false, false},
        PredicateCase{"LoginTrailingSlashDesktopWeb", "https://{HUB}/login/?desktopWeb=1", true,
                      false, false, false}),
    rules_test::case_name<PredicateCase>);

// The desktopWeb query is compared raw: desktopWeb%3D1 does not match, nor does desktopWeb=1
// behind another pair, though a fragment does no harm. callbackUrl is read as a pair instead, so
// it may follow other keys, but only its first occurrence counts: /desktop followed by the start
// path gives false, the reverse order true. Its value is resolved against the hub, so
// api/desktop/auth/start and //{HUB}/api/desktop/auth/start both reach the start URL. An http
// callback does not count, and neither does a login page on {DOMAIN}.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, UrlPredicates,
    testing::Values(
        // The parser lower-cases scheme and host; path and query keep their case.
        PredicateCase{"UpperCaseHostAndScheme", "HTTPS://{HUB_UPPER}/api/desktop/auth/start", true,
                      true, false, true},
        PredicateCase{"UpperCasePathLogin", "https://{HUB}/Login?desktopWeb=1", true, false, false,
                      false},
        PredicateCase{"UpperCasePathStart", "https://{HUB}/API/desktop/auth/start", true, false,
                      false, false},
        PredicateCase{"CallbackKeyCase", "https://{HUB}/login?callbackurl=/api/desktop/auth/start",
                      true, false, false, false},
        PredicateCase{"DesktopWebKeyCase", "https://{HUB}/login?desktopweb=1", true, false, false,
                      false},
        PredicateCase{"DesktopWebSecond", "https://{HUB}/login?x=2&desktopWeb=1", true, false,
                      false, false},
        PredicateCase{"DesktopWebEncoded", "https://{HUB}/login?desktopWeb%3D1", true, false, false,
                      false},
        PredicateCase{"DesktopWebWithFragment", "https://{HUB}/login?desktopWeb=1#top", true, false,
                      false, true},
        PredicateCase{"LoginEmptyQuery", "https://{HUB}/login?", true, false, false, false},
        PredicateCase{"LoginNoQuery", "https://{HUB}/login", true, false, false, false},
        // Ports and user info are ignored by every predicate.
        PredicateCase{"StartWithPort", "https://{HUB}:8443/api/desktop/auth/start", true, true,
                      false, true},
        PredicateCase{"StartWithUserInfo", "https://u:p@{HUB}/api/desktop/auth/start", true, true,
                      false, true},
        PredicateCase{"LoginCallbackWithPort",
                      "https://{HUB}/login?callbackUrl=https://{HUB}:8443/api/desktop/auth/start",
                      true, false, true, true},
        // Never the hub: trailing dot, IP address, other sub-domains, other schemes.
        PredicateCase{"HubTrailingDot", "https://{HUB}./api/desktop/auth/start", false, false,
                      false, false},
        PredicateCase{"IpAddress", "https://127.0.0.1/api/desktop/auth/start", false, false, false,
                      false},
        PredicateCase{"HubAsSubdomainOfOther", "https://{HUB}.other.example/desktop", false, false,
                      false, false},
        PredicateCase{"StartOverHttp", "http://{HUB}/api/desktop/auth/start", false, false, false,
                      false},
        PredicateCase{"StartOnOtherSubdomain", "https://other.{DOMAIN}/api/desktop/auth/start",
                      false, false, false, false},
        PredicateCase{"StartTrailingSlash", "https://{HUB}/api/desktop/auth/start/", true, false,
                      false, false},
        PredicateCase{"HubHostInPath", "https://other.example/{HUB}/api/desktop/auth/start", false,
                      false, false, false},
        PredicateCase{"CustomSchemeHub", "zelhub://{HUB}/api/desktop/auth/start", false, false,
                      false, false},
        // callbackUrl: decoded before resolving, only the first pair decides.
        PredicateCase{"CallbackPercentEncodedPath",
                      "https://{HUB}/login?callbackUrl=%2Fapi%2Fdesktop%2Fauth%2Fstart", true,
                      false, true, true},
        PredicateCase{"CallbackWithoutLeadingSlash",
                      "https://{HUB}/login?callbackUrl=api/desktop/auth/start", true, false, true,
                      true},
        PredicateCase{"CallbackProtocolRelativeHub",
                      "https://{HUB}/login?callbackUrl=//{HUB}/api/desktop/auth/start", true, false,
                      true, true},
        PredicateCase{"CallbackUpperCaseHost",
                      "https://{HUB}/login?callbackUrl=https://{HUB_UPPER}/api/desktop/auth/start",
                      true, false, true, true},
        PredicateCase{"CallbackStartWithQuery",
                      "https://{HUB}/login?callbackUrl=/api/desktop/auth/start?next=/x", true,
                      false, true, true},
        PredicateCase{"CallbackOverHttp",
                      "https://{HUB}/login?callbackUrl=http://{HUB}/api/desktop/auth/start", true,
                      false, false, false},
        PredicateCase{
            "CallbackFirstOfTwoDecides",
            "https://{HUB}/login?callbackUrl=/desktop&callbackUrl=/api/desktop/auth/start", true,
            false, false, false},
        PredicateCase{
            "CallbackFirstOfTwoMatches",
            "https://{HUB}/login?callbackUrl=/api/desktop/auth/start&callbackUrl=/desktop", true,
            false, true, true},
        PredicateCase{"CallbackAfterOtherKeys",
                      "https://{HUB}/login?next=/&callbackUrl=/api/desktop/auth/start", true, false,
                      true, true},
        PredicateCase{"CallbackEmpty", "https://{HUB}/login?callbackUrl=", true, false, false,
                      false},
        PredicateCase{"CallbackOnDomainLoginPage",
                      "https://{DOMAIN}/login?callbackUrl=/api/desktop/auth/start", true, false,
                      false, false}),
    rules_test::case_name<PredicateCase>);

}  // namespace
