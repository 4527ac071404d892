/*
 * Table-driven checks that a deep link is turned into the right kind and https target, or turned
 * down. Each row is a link pattern: expand fills in the build's hosts, url::Url::parse reads the
 * result, and rules::classify_deep_link answers with a kind and a target, or nothing. An accepted
 * target is then passed to rules::decide_navigation, so a change to either rule set that breaks
 * their agreement fails here. The three tables at the end cover sign-in, activity and open links
 * and share the one test body.
 */
#include "rules/deep_link_classify.hpp"

#include "rules/navigation_decision.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "settings_text.hpp"

namespace {

using rules::DeepLinkKind;
using rules_test::expand;

// The members are owning strings, not views, because some rows are concatenated at run time (the
// 4096-character token, the padded links) and a view into such a temporary would dangle.
struct ClassifyCase {
  std::string name;
  // Pattern, not a finished URL: placeholders such as {SCOPE} are filled in by the test body.
  std::string link;
  // Empty means the link must be rejected; the body then returns before it looks at target.
  std::optional<DeepLinkKind> kind;
  // Expected href, also a pattern. It is compared as text, so parameter order and percent-encoding
  // count.
  std::string target;
};

// googletest finds this by argument-dependent lookup when it prints a parameter. The cut at 120
// characters keeps the rows with 4096-character tokens from flooding the output; shorter links are
// printed whole.
void PrintTo(const ClassifyCase& c, std::ostream* os) {
  *os << c.link.substr(0, 120);
}

class ClassifyDeepLink : public testing::TestWithParam<ClassifyCase> {};

// Rows fall into two paths: a row without a kind ends after the check for no result, all others go
// on to compare kind, target and navigation decision.
TEST_P(ClassifyDeepLink, Classifies) {
  const ClassifyCase& c = GetParam();
  const std::string text = expand(c.link);
  const auto link = url::Url::parse(text);
  // Must be an ASSERT, since the next step dereferences the optional. It also means that each link
  // in the tables has to be a parsable URL: rejection is tested in the classifier, not in the
  // parser.
  ASSERT_TRUE(link.has_value()) << text;
  const auto result = rules::classify_deep_link(*link);
  if (!c.kind) {
    // The streamed text is evaluated only when the expectation fails, that is, when result holds a
    // value, so reading result->target here does not touch an empty optional.
    EXPECT_FALSE(result.has_value()) << "target " << result->target.href();
    return;
  }
  ASSERT_TRUE(result.has_value());
  // Compared through to_string so that a failure shows the names of the kinds instead of raw enum
  // values.
  EXPECT_EQ(rules::to_string(result->kind), rules::to_string(*c.kind));
  EXPECT_EQ(result->target.href(), expand(c.target));
  // Every target must load in the main window: the navigation guard allows it in place.
  EXPECT_EQ(rules::to_string(rules::decide_navigation(result->target)), "allow");
}

// Short names for the tables below. The last one is a std::nullopt_t, which converts to the empty
// kind that marks a rejected row.
constexpr auto sign_in = DeepLinkKind::sign_in;
constexpr auto activity = DeepLinkKind::activity;
constexpr auto open = DeepLinkKind::open;
constexpr std::nullopt_t none = std::nullopt;

// Builds the expected sign-in target. {HUB} stays a placeholder because the body expands target
// later. Callers write token before returnTo even when the link has them the other way round, as
// the target has a fixed order.
std::string sso(std::string_view query) {
  return "https://{HUB}/desktop/sso?" + std::string(query);
}

std::string padded_to(std::string link, std::size_t size) {
  link.resize(std::max(size, link.size()), '&');
  return link;
}

// The longest token that is accepted; the next constant is one character over and gets the whole
// link rejected.
const std::string token4096(4096, 'T');
const std::string token4097(4097, 'T');
// One slash plus 2047 letters makes 2048 characters, the longest returnTo that is kept. The target
// writes the slash as %2F, which makes 2050 characters, so the limit is not on the encoded form.
// The next constant is one longer and falls back to "/".
const std::string return_to2048 = "/" + std::string(2047, 'r');
const std::string return_to2049 = "/" + std::string(2048, 'r');

// A bad token rejects the link, while a bad returnTo only falls back to "/", seen as %2F. Repeated
// keys differ too: the last valid token wins, so good then b%21d gives good, but the last returnTo
// decides even when it is invalid, so /x then //y gives "/". A returnTo of /a%255Cb is decoded
// once to /a%5Cb and still refused, because an encoded backslash counts as a backslash. Port, user
// info and fragment are ignored, but host and path must match in case.
INSTANTIATE_TEST_SUITE_P(
    SignInLink, ClassifyDeepLink,
    testing::Values(
        ClassifyCase{"TokenOnly", "zelhub://auth/sso?token=abc", sign_in,
                     sso("token=abc&returnTo=%2F")},
        ClassifyCase{"TokenAndReturnTo", "zelhub://auth/sso?token=a-b.c_D9&returnTo=/acme/chat",
                     sign_in, sso("token=a-b.c_D9&returnTo=%2Facme%2Fchat")},
        ClassifyCase{"ReturnToBeforeToken", "zelhub://auth/sso?returnTo=/acme/chat&token=abc",
                     sign_in, sso("token=abc&returnTo=%2Facme%2Fchat")},
        ClassifyCase{"ReturnToWithQuery",
                     "zelhub://auth/sso?token=abc&returnTo=%2Facme%2Fchat%3Fthread%3DT1", sign_in,
                     sso("token=abc&returnTo=%2Facme%2Fchat%3Fthread%3DT1")},
        ClassifyCase{"OtherKeysIgnored", "zelhub://auth/sso?state=x&token=abc&lang=en", sign_in,
                     sso("token=abc&returnTo=%2F")},
        ClassifyCase{"UpperCaseScheme", "ZELHUB://auth/sso?token=abc", sign_in,
                     sso("token=abc&returnTo=%2F")},
        ClassifyCase{"UserPortFragmentIgnored", "zelhub://u:p@auth:99/sso?token=abc#x", sign_in,
                     sso("token=abc&returnTo=%2F")},
        ClassifyCase{"Token4096", "zelhub://auth/sso?token=" + token4096, sign_in,
                     sso("token=" + token4096 + "&returnTo=%2F")},
        ClassifyCase{"Token4097", "zelhub://auth/sso?token=" + token4097, none, ""},
        ClassifyCase{"NoToken", "zelhub://auth/sso?returnTo=/acme", none, ""},
        ClassifyCase{"NoQuery", "zelhub://auth/sso", none, ""},
        ClassifyCase{"EmptyToken", "zelhub://auth/sso?token=", none, ""},
        ClassifyCase{"TokenWithSpace", "zelhub://auth/sso?token=ab+cd", none, ""},
        ClassifyCase{"TokenWithSlash", "zelhub://auth/sso?token=ab/cd", none, ""},
        ClassifyCase{"TokenWithEncodedSlash", "zelhub://auth/sso?token=ab%2Fcd", none, ""},
        ClassifyCase{"ValidThenInvalidToken", "zelhub://auth/sso?token=good&token=b%21d", sign_in,
                     sso("token=good&returnTo=%2F")},
        ClassifyCase{"InvalidThenValidToken", "zelhub://auth/sso?token=&token=good", sign_in,
                     sso("token=good&returnTo=%2F")},
        ClassifyCase{"TwoValidTokensLaterWins", "zelhub://auth/sso?token=first&token=second",
                     sign_in, sso("token=second&returnTo=%2F")},
        ClassifyCase{"ReturnToProtocolRelative", "zelhub://auth/sso?token=abc&returnTo=//evil",
                     sign_in, sso("token=abc&returnTo=%2F")},
        ClassifyCase{"ReturnToBackslash", "zelhub://auth/sso?token=abc&returnTo=/a%5Cb", sign_in,
                     sso("token=abc&returnTo=%2F")},
        ClassifyCase{"ReturnToEncodedBackslash", "zelhub://auth/sso?token=abc&returnTo=/a%255Cb",
                     sign_in, sso("token=abc&returnTo=%2F")},
        ClassifyCase{"ReturnToLowerEncodedBackslash",
                     "zelhub://auth/sso?token=abc&returnTo=/a%255cb", sign_in,
                     sso("token=abc&returnTo=%2F")},
        ClassifyCase{"ReturnToTab", "zelhub://auth/sso?token=abc&returnTo=/a%09b", sign_in,
                     sso("token=abc&returnTo=%2F")},
        ClassifyCase{"ReturnToDel", "zelhub://auth/sso?token=abc&returnTo=/a%7Fb", sign_in,
                     sso("token=abc&returnTo=%2F")},
        ClassifyCase{"ReturnToEmpty", "zelhub://auth/sso?token=abc&returnTo=", sign_in,
                     sso("token=abc&returnTo=%2F")},
        ClassifyCase{"ReturnToRelative", "zelhub://auth/sso?token=abc&returnTo=acme", sign_in,
                     sso("token=abc&returnTo=%2F")},
        ClassifyCase{"ReturnToAbsoluteUrl",
                     "zelhub://auth/sso?token=abc&returnTo=https://evil.example/", sign_in,
                     sso("token=abc&returnTo=%2F")},
        ClassifyCase{"ReturnTo2048", "zelhub://auth/sso?token=abc&returnTo=" + return_to2048,
                     sign_in, sso("token=abc&returnTo=%2F" + return_to2048.substr(1))},
        ClassifyCase{"ReturnTo2049", "zelhub://auth/sso?token=abc&returnTo=" + return_to2049,
                     sign_in, sso("token=abc&returnTo=%2F")},
        ClassifyCase{"LastReturnToInvalid", "zelhub://auth/sso?token=abc&returnTo=/x&returnTo=//y",
                     sign_in, sso("token=abc&returnTo=%2F")},
        ClassifyCase{"LastReturnToValid", "zelhub://auth/sso?token=abc&returnTo=//y&returnTo=/x",
                     sign_in, sso("token=abc&returnTo=%2Fx")},
        ClassifyCase{"ReturnToSpaceSerialisedAsPlus", "zelhub://auth/sso?token=abc&returnTo=/a+b",
                     sign_in, sso("token=abc&returnTo=%2Fa+b")},
        ClassifyCase{"HostCase", "zelhub://AUTH/sso?token=abc", none, ""},
        ClassifyCase{"PathCase", "zelhub://auth/SSO?token=abc", none, ""},
        ClassifyCase{"PathTrailingSlash", "zelhub://auth/sso/?token=abc", none, ""},
        ClassifyCase{"OtherScheme", "hub://auth/sso?token=abc", none, ""}),
    rules_test::case_name<ClassifyCase>);

// The target lists slug, scope and event in that order whatever the link's order, and the colon of
// chat:general comes out as %3A. {SCOPE} expands to 64 hex digits. The second row leaves out slug,
// which is enough to reject the link.
INSTANTIATE_TEST_SUITE_P(
    ActivityLink, ClassifyDeepLink,
    testing::Values(
        ClassifyCase{"Activity", "hub://activity?event=chat:general&scope={SCOPE}&slug=acme",
                     activity,
                     "https://{HUB}/desktop/activate?slug=acme&scope={SCOPE}&event=chat%3Ageneral"},
        ClassifyCase{"ActivityInvalid", "hub://activity?event=chat:general&scope={SCOPE}", none,
                     ""}),
    rules_test::case_name<ClassifyCase>);

// Stricter than sign-in links: a port, user info, a fragment or a second pair rejects the link
// instead of being ignored. The value is decoded once, so %2Facme%2Fwork%3Fitem%3Dtask_42 becomes
// /acme/work?item=task_42, while ch%2561t becomes ch%61t, still encoded, and is rejected. The
// limit of 2048 characters applies to the whole link, padding included.
INSTANTIATE_TEST_SUITE_P(
    OpenLink, ClassifyDeepLink,
    testing::Values(
        ClassifyCase{"ThreadInRawQuery", "hub://open?path=/acme/chat?thread=T1", open,
                     "https://{HUB}/acme/chat?thread=T1"},
        ClassifyCase{"EncodedValue", "hub://open?path=%2Facme%2Fwork%3Fitem%3Dtask_42", open,
                     "https://{HUB}/acme/work?item=task_42"},
        ClassifyCase{"RootPath", "hub://open/?path=/acme/tickets/T-7", open,
                     "https://{HUB}/acme/tickets/T-7"},
        ClassifyCase{"UpperCaseScheme", "HUB://open?path=/acme/chat", open,
                     "https://{HUB}/acme/chat"},
        ClassifyCase{"Exactly2048", padded_to("hub://open?path=/acme/chat", 2048), open,
                     "https://{HUB}/acme/chat"},
        ClassifyCase{"Over2048", padded_to("hub://open?path=/acme/chat", 2049), none, ""},
        ClassifyCase{"Port", "hub://open:8080?path=/acme/chat", none, ""},
        ClassifyCase{"UserName", "hub://user@open?path=/acme/chat", none, ""},
        ClassifyCase{"Password", "hub://:pw@open?path=/acme/chat", none, ""},
        ClassifyCase{"Fragment", "hub://open?path=/acme/chat#top", none, ""},
        ClassifyCase{"OtherPath", "hub://open/acme?path=/acme/chat", none, ""},
        ClassifyCase{"SecondPair", "hub://open?path=/acme/chat&x=1", none, ""},
        ClassifyCase{"SecondPathPair", "hub://open?path=/acme/chat&path=/acme/chat", none, ""},
        ClassifyCase{"OtherFirstKey", "hub://open?x=1&path=/acme/chat", none, ""},
        ClassifyCase{"NoQuery", "hub://open", none, ""},
        ClassifyCase{"KeyCase", "hub://open?Path=/acme/chat", none, ""},
        ClassifyCase{"HostCase", "hub://Open?path=/acme/chat", none, ""},
        ClassifyCase{"UnsafeTarget", "hub://open?path=/api/chat", none, ""},
        ClassifyCase{"ProtocolRelativeTarget", "hub://open?path=//evil.example/chat", none, ""},
        ClassifyCase{"AbsoluteTarget", "hub://open?path=https://evil.example/acme/chat", none, ""},
        ClassifyCase{"DoubleEncodedTarget", "hub://open?path=/acme/ch%2561t", none, ""},
        ClassifyCase{"OtherHost", "hub://elsewhere?path=/acme/chat", none, ""},
        ClassifyCase{"HttpsScheme", "https://open/?path=/acme/chat", none, ""}),
    rules_test::case_name<ClassifyCase>);

}  // namespace
