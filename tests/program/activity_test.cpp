/*
 * Runs tables of texts and links through the activity rules and checks both what is accepted and
 * what comes out. Short texts go straight to the two yes-or-no checks. Links are first filled in
 * by expand, then parsed, then given to activity_link_target, whose result is compared as a
 * finished URL or must be absent. A last test goes through the orders of the query pairs and
 * expects one and the same URL from each.
 */
#include "rules/activity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "settings_text.hpp"

namespace {

using rules_test::expand;

// Shared by the two yes-or-no suites below; valid is the answer the rule must give for text.
struct TextCase {
  std::string name;
  std::string text;
  bool valid;
};

// The quotes make an empty text and spaces at either end visible in a failure message.
void PrintTo(const TextCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class Atom : public testing::TestWithParam<TextCase> {};

TEST_P(Atom, Validates) {
  EXPECT_EQ(rules::atom(GetParam().text), GetParam().valid);
}

// Length is checked at both edges, 1 and 100 accepted, 0 and 101 refused. The allowed kinds are
// ASCII letters, digits, dash and underscore, so the two bytes of an accented letter fail. The NUL
// case passes its length of 3 explicitly; built from the bare literal the string would end at "a"
// and be valid.
INSTANTIATE_TEST_SUITE_P(Table, Atom,
                         testing::Values(TextCase{"SingleCharacter", "a", true},
                                         TextCase{"AllAllowedKinds", "Az09-_", true},
                                         TextCase{"Exactly100", std::string(100, 'x'), true},
                                         TextCase{"Empty", "", false},
                                         TextCase{"Length101", std::string(101, 'x'), false},
                                         TextCase{"Dot", "a.b", false},
                                         TextCase{"Space", "a b", false},
                                         TextCase{"Slash", "a/b", false},
                                         TextCase{"Colon", "chat:x", false},
                                         TextCase{"NonAsciiLetter", "caf\xC3\xA9", false},
                                         TextCase{"NulByte", std::string("a\0b", 3), false}),
                         rules_test::case_name<TextCase>);

class SafeTarget : public testing::TestWithParam<TextCase> {};

TEST_P(SafeTarget, Validates) {
  EXPECT_EQ(rules::safe_target(GetParam().text), GetParam().valid);
}

// The accepted forms are a slug followed by chat, work or tickets, each with its own query rule.
// Chat takes an optional thread of 1 to 100 characters, work needs an item, and a ticket has its
// key in the path and no query content; a bare "?" passes for chat and tickets. A thread refuses
// the dash that a ticket key allows. Reserved first segments are compared with case, so /api/chat
// is refused and /API/chat is an ordinary slug.
INSTANTIATE_TEST_SUITE_P(
    Table, SafeTarget,
    testing::Values(
        TextCase{"Chat", "/acme/chat", true},
        TextCase{"ChatThread", "/acme/chat?thread=abc123", true},
        TextCase{"ChatThread100", "/acme/chat?thread=" + std::string(100, 'T'), true},
        TextCase{"ChatEmptyQuery", "/acme/chat?", true},
        TextCase{"WorkItem", "/acme/work?item=task_42", true},
        TextCase{"Ticket", "/acme/tickets/T-7", true},
        TextCase{"TicketEmptyQuery", "/acme/tickets/T-7?", true},
        TextCase{"ReservedComparedExactly", "/API/chat", true},
        TextCase{"ChatThreadDash", "/acme/chat?thread=abc-123", false},
        TextCase{"ChatThreadEmpty", "/acme/chat?thread=", false},
        TextCase{"ChatThread101", "/acme/chat?thread=" + std::string(101, 'T'), false},
        TextCase{"ChatOtherQuery", "/acme/chat?x=1", false},
        TextCase{"TicketWithQuery", "/acme/tickets/T-7?x=1", false},
        TextCase{"TicketMissingKey", "/acme/tickets/", false},
        TextCase{"TicketBadKey", "/acme/tickets/T.7", false},
        TextCase{"ChatTrailingSlash", "/acme/chat/", false},
        TextCase{"FiveSegments", "/acme/tickets/T-7/x", false},
        TextCase{"SlugOnly", "/acme", false}, TextCase{"NoLeadingSlash", "acme/chat", false},
        TextCase{"DoubleLeadingSlash", "//acme/chat", false}, TextCase{"Empty", "", false},
        TextCase{"ReservedApi", "/api/chat", false},
        TextCase{"ReservedDesktop", "/desktop/work?item=x", false},
        TextCase{"ReservedS", "/s/chat", false}, TextCase{"ReservedMy", "/my/chat", false},
        TextCase{"WorkWithoutItem", "/acme/work", false},
        TextCase{"WorkItemAndMore", "/acme/work?item=a&x=1", false},
        TextCase{"WorkItemEmpty", "/acme/work?item=", false},
        TextCase{"UnknownSection", "/acme/settings", false},
        TextCase{"Fragment", "/acme/chat#top", false},
        TextCase{"PercentEscape", "/acme/ch%61t", false},
        TextCase{"Backslash", "/acme\\chat", false},
        TextCase{"Tab", "/acme/chat?thread=a\tb", false}, TextCase{"Del", "/acme/chat\x7F", false},
        TextCase{"DotSegment", "/../chat", false},
        TextCase{"Over1500", "/acme/chat?thread=" + std::string(1500, 'T'), false}),
    rules_test::case_name<TextCase>);

// Both link and target may hold placeholders in braces, which the test expands before use.
struct LinkCase {
  std::string name;
  std::string link;
  std::string target;  // empty: no target
};

void PrintTo(const LinkCase& c, std::ostream* os) {
  *os << c.link;
}

// The expected result for the usual valid link. The colon of the event is written %3A here even
// when the link has it bare, because the URL is built anew and not copied from the link's query.
constexpr std::string_view activation =
    "https://{HUB}/desktop/activate?slug=acme&scope={SCOPE}&event=chat%3Ageneral";
// The three pairs of a valid query, kept apart so that the order test can shuffle them. The views
// refer to string literals, so copying them around is cheap and they do not dangle.
constexpr std::string_view slug = "slug=acme";
constexpr std::string_view scope = "scope={SCOPE}";
constexpr std::string_view event = "event=chat:general";

std::string activity(std::string_view rest) {
  return "hub://activity" + std::string(rest);
}

// Pads the query with empty '&' sequences (which the form parser skips) to `size` bytes.
std::string padded_to(std::string link, std::size_t size) {
  // Expanded before padding, since a placeholder and its value may differ in length and the size
  // must hold for the text that is parsed.
  link = expand(link);
  // The max keeps resize from cutting a link that is already longer than size.
  link.resize(std::max(size, link.size()), '&');
  return link;
}

class ActivityLinkTarget : public testing::TestWithParam<LinkCase> {};

TEST_P(ActivityLinkTarget, MapsLink) {
  const LinkCase& c = GetParam();
  const std::string text = expand(c.link);
  const auto link = url::Url::parse(text);
  // Refused links must parse as well. A failure to parse would otherwise pass for a refusal by the
  // rule under test.
  ASSERT_TRUE(link.has_value()) << text;
  const auto target = rules::activity_link_target(*link);
  if (c.target.empty()) {
    // href() is reached only when the assertion fails, which is when a target exists.
    EXPECT_FALSE(target.has_value()) << text << " -> " << target->href();
  } else {
    ASSERT_TRUE(target.has_value()) << text;
    EXPECT_EQ(target->href(), expand(c.target));
  }
}

// Starts with "?" and ends with the event's value, so cases can put a path before it or add pairs
// and fragments after it.
const std::string valid_query = "?slug=acme&scope={SCOPE}&event=chat:general";
// A string copy of activation for the table; inside the test bodies a local variable of the same
// name hides it.
const std::string target = std::string(activation);

// Most refused cases change one thing in a valid link, so each points at one rule. At 2048 bytes
// the padded link passes and at 2049 it fails; the padding adds no pairs, so length alone decides.
// Exactly three pairs are wanted, each once. A scope of 63 or 65 characters fails, as does one in
// upper case or with a "g". The scheme may be in any case but the host may not, and a "#" with
// nothing after it is already a fragment.
INSTANTIATE_TEST_SUITE_P(
    Table, ActivityLinkTarget,
    testing::Values(
        LinkCase{"Valid", activity(valid_query), target},
        LinkCase{"RootPath", activity("/" + valid_query), target},
        LinkCase{"EncodedColon", activity("?slug=acme&scope={SCOPE}&event=chat%3Ageneral"), target},
        LinkCase{"AlertEvent", activity("?slug=acme&scope={SCOPE}&event=alert:build-42"),
                 "https://{HUB}/desktop/activate?slug=acme&scope={SCOPE}&event=alert%3Abuild-42"},
        LinkCase{"UpperCaseScheme", "HUB://activity" + valid_query, target},
        LinkCase{"Exactly2048", padded_to(activity(valid_query), 2048), target},
        LinkCase{"Over2048", padded_to(activity(valid_query), 2049), ""},
        LinkCase{"FourthPair", activity(valid_query + "&x=1"), ""},
        LinkCase{"SlugTwice", activity(valid_query + "&slug=acme"), ""},
        LinkCase{"EventTwice", activity(valid_query + "&event=chat:general"), ""},
        LinkCase{"ScopeUpperHex",
                 activity("?slug=acme&scope=" + std::string(64, 'A') + "&event=chat:general"), ""},
        LinkCase{"Scope63",
                 activity("?slug=acme&scope=" + std::string(63, 'a') + "&event=chat:general"), ""},
        LinkCase{"Scope65",
                 activity("?slug=acme&scope=" + std::string(65, 'a') + "&event=chat:general"), ""},
        LinkCase{"ScopeNotHex",
                 activity("?slug=acme&scope=" + std::string(64, 'g') + "&event=chat:general"), ""},
        LinkCase{"EventEmptyAtom", activity("?slug=acme&scope={SCOPE}&event=chat:"), ""},
        LinkCase{"EventOtherKind", activity("?slug=acme&scope={SCOPE}&event=mail:general"), ""},
        LinkCase{"EventBadAtom", activity("?slug=acme&scope={SCOPE}&event=chat:a.b"), ""},
        LinkCase{"SlugInvalid", activity("?slug=ac.me&scope={SCOPE}&event=chat:general"), ""},
        LinkCase{"SlugEmpty", activity("?slug=&scope={SCOPE}&event=chat:general"), ""},
        LinkCase{"MissingSlug", activity("?scope={SCOPE}&event=chat:general"), ""},
        LinkCase{"MissingScope", activity("?slug=acme&event=chat:general"), ""},
        LinkCase{"MissingEvent", activity("?slug=acme&scope={SCOPE}"), ""},
        LinkCase{"NoQuery", activity(""), ""},
        LinkCase{"Port", "hub://activity:8080" + valid_query, ""},
        LinkCase{"UserName", "hub://user@activity" + valid_query, ""},
        LinkCase{"Password", "hub://:pw@activity" + valid_query, ""},
        LinkCase{"Fragment", activity(valid_query + "#top"), ""},
        LinkCase{"EmptyFragment", activity(valid_query + "#"), ""},
        LinkCase{"OtherPath", activity("/x" + valid_query), ""},
        LinkCase{"HostCase", "hub://Activity" + valid_query, ""},
        LinkCase{"OpenHost", "hub://open" + valid_query, ""},
        LinkCase{"OtherScheme", "zelhub://activity" + valid_query, ""},
        LinkCase{"HttpsScheme", "https://activity/" + valid_query, ""}),
    rules_test::case_name<LinkCase>);

TEST(ActivityLinkTargetOrder, AnyOrderOfPairsGivesTheSameUrl) {
  std::array<std::string_view, 3> pairs = {event, scope, slug};
  // next_permutation visits every order only when it starts from the smallest one. The views
  // compare by their text, which puts event first, then scope, then slug.
  std::ranges::sort(pairs);
  int permutations = 0;
  do {
    const std::string text = expand(activity("?" + std::string(pairs[0]) + "&" +
                                             std::string(pairs[1]) + "&" + std::string(pairs[2])));
    const auto link = url::Url::parse(text);
    ASSERT_TRUE(link.has_value()) << text;
    const auto target = rules::activity_link_target(*link);
    ASSERT_TRUE(target.has_value()) << text;
    // The target keeps the fixed order slug, scope, event whatever order the link had.
    EXPECT_EQ(target->href(), expand(activation)) << text;
    ++permutations;
  } while (std::ranges::next_permutation(pairs).found);
  // Three distinct pairs have 3 * 2 * 1 = 6 orders. The count would expose a loop that stopped
  // early, for example after a start that was not sorted.
  EXPECT_EQ(permutations, 6);
}

}  // namespace
