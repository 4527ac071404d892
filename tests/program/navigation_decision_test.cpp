/*
 * Table-driven check of rules::decide_navigation, which sorts a URL into allow, handoff, external
 * or cancel. Each row's pattern is expanded with the build's hosts, parsed, decided and compared
 * by name. The table holds the precedence between the rules as well as the plain cases, so a new
 * rule needs rows on both sides of its boundary.
 */
#include "rules/navigation_decision.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "settings_text.hpp"

namespace {

using rules::NavigationDecision;
using rules_test::expand;

// Views are enough here because the rows are built from string literals, which live as long as the
// program.
struct NavigationCase {
  std::string_view name;
  std::string_view url;
  NavigationDecision decision;
};

// Prints the unexpanded pattern, so the name of a failing row reads the same in each build
// profile; the expanded URL is in the assertion message.
void PrintTo(const NavigationCase& c, std::ostream* os) {
  *os << c.url;
}

class NavigationDecisionTable : public testing::TestWithParam<NavigationCase> {};

// One decision per row, with no state carried between rows.
TEST_P(NavigationDecisionTable, Decides) {
  const NavigationCase& c = GetParam();
  // A row without placeholders, such as about:blank, comes back unchanged. The text is kept for
  // the failure messages.
  const std::string text = expand(c.url);
  const auto url = url::Url::parse(text);
  // Stops here if the row is not a URL, as the decision below dereferences the optional.
  ASSERT_TRUE(url.has_value()) << text;
  EXPECT_EQ(rules::to_string(rules::decide_navigation(*url)), rules::to_string(c.decision)) << text;
}

// Aliases that keep the rows short.
constexpr auto allow = NavigationDecision::allow;
constexpr auto handoff = NavigationDecision::handoff;
constexpr auto external = NavigationDecision::external;
constexpr auto cancel = NavigationDecision::cancel;

// Handoff is tested before allow: the start path on the hub is handed off, but the same path on
// {DOMAIN} is just an app page and is allowed. Scheme comes before path, so the start path over
// http is external. Other web hosts, sub-domains of {DOMAIN} included, are external too. The
// remaining schemes in the table are cancelled, mailto among them, and so is the asset origin
// except for the offline page.
INSTANTIATE_TEST_SUITE_P(
    Rules, NavigationDecisionTable,
    testing::Values(
        // Sign-in URLs leave the window even though they are app URLs.
        NavigationCase{"StartUrl", "https://{HUB}/api/desktop/auth/start", handoff},
        NavigationCase{"StartUrlWithQuery", "https://{HUB}/api/desktop/auth/start?state=abc",
                       handoff},
        NavigationCase{"LoginWithCallback",
                       "https://{HUB}/login?callbackUrl=/api/desktop/auth/start", handoff},
        NavigationCase{"LoginDesktopWeb", "https://{HUB}/login?desktopWeb=1", handoff},
        NavigationCase{"HubHttps", "https://{HUB}/desktop", allow},
        NavigationCase{"HubLoginPlain", "https://{HUB}/login", allow},
        NavigationCase{"HubWithPort", "https://{HUB}:8443/desktop", allow},
        NavigationCase{"Domain", "https://{DOMAIN}/pricing", allow},
        NavigationCase{"DomainStartUrl", "https://{DOMAIN}/api/desktop/auth/start", allow},
        NavigationCase{"HubHttp", "http://{HUB}/desktop", external},
        NavigationCase{"HubStartUrlOverHttp", "http://{HUB}/api/desktop/auth/start", external},
        NavigationCase{"OtherSubdomain", "https://other.{DOMAIN}/", external},
        NavigationCase{"OtherHttps", "https://other.example/page", external},
        NavigationCase{"OtherHttp", "http://other.example/", external},
        // The offline page matches only byte for byte.
        NavigationCase{"OfflinePage", "{OFFLINE}", allow},
        NavigationCase{"OfflinePageWithQuery", "{OFFLINE}?lang=ko", cancel},
        NavigationCase{"OfflinePageWithEmptyQuery", "{OFFLINE}?", cancel},
        NavigationCase{"OfflinePageWithFragment", "{OFFLINE}#retry", cancel},
        NavigationCase{"OfflineStylesheet", "{ASSET}/offline.css", cancel},
        NavigationCase{"AssetOriginRoot", "{ASSET}/", cancel},
        // Deep-link schemes inside a page are never dispatched from here.
        NavigationCase{"SignInLinkInPage", "zelhub://auth/sso?token=abc", cancel},
        NavigationCase{"OpenLinkInPage", "hub://open?path=/acme/chat", cancel},
        NavigationCase{"ActivityLinkInPage", "hub://activity?slug=acme", cancel},
        NavigationCase{"Data", "data:text/html,<p>hi</p>", cancel},
        NavigationCase{"AboutBlank", "about:blank", cancel},
        NavigationCase{"File", "file:///etc/passwd", cancel},
        NavigationCase{"Mailto", "mailto:someone@example.com", cancel},
        NavigationCase{"Javascript", "javascript:alert(1)", cancel},
        NavigationCase{"Blob", "blob:https://{HUB}/0b1c", cancel},
        NavigationCase{"WebSocket", "wss://{HUB}/socket", cancel},
        NavigationCase{"Ftp", "ftp://other.example/file", cancel}),
    rules_test::case_name<NavigationCase>);

}  // namespace
