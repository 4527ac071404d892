// Behaviour the shared conformance data does not reach: byte inputs (NUL, invalid UTF-8), very
// long inputs, and the query-pair and domain helpers of this library's own interface.
#include <gtest/gtest.h>

#include <string>

#include "url/url.hpp"

namespace {

using namespace std::string_literals;

struct ByteCase {
  const char* name;
  // Holds bytes, not a C string: inputs with an embedded NUL are written with the s suffix, which
  // keeps the full literal length, where a plain literal would be cut at the first NUL.
  std::string input;
  std::optional<std::string> href;  // nullopt: the parse fails
};

class ByteInput : public testing::TestWithParam<ByteCase> {};

TEST_P(ByteInput, ParsesAsTheCodePointView) {
  const auto& c = GetParam();
  const auto parsed = url::Url::parse(c.input);
  if (!c.href) {
    // The streamed part is evaluated only when the expectation fails, which is exactly when parsed
    // holds a URL to print.
    EXPECT_FALSE(parsed) << "parsed as " << parsed->href();
    return;
  }
  // ASSERT leaves the test here on failure, so the next line never dereferences an empty optional.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->href(), *c.href);
}

// %EF%BF%BD in the expected hrefs is U+FFFD in UTF-8, percent-encoded. EncodedSurrogate yields
// three of them because A0 may not follow ED, so each of its three bytes is replaced separately.
// The names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Url, ByteInput,
    testing::Values(
        ByteCase{"NulInPath", "http://example.com/a\0b"s, "http://example.com/a%00b"},
        ByteCase{"NulInQueryAndFragment", "http://example.com/?a\0#b\0c"s,
                 "http://example.com/?a%00#b%00c"},
        ByteCase{"LeadingAndTrailingNulStripped", "\0\x01 http://example.com/ \0"s,
                 "http://example.com/"},
        ByteCase{"NulInHostFails", "http://exa\0mple.com/"s, std::nullopt},
        ByteCase{"NulInOpaqueHostFails", "sc://a\0b/"s, std::nullopt},
        ByteCase{"NulInOpaquePath", "data:a\0b"s, "data:a%00b"},
        ByteCase{"InvalidByteInPath", "http://example.com/\xFF", "http://example.com/%EF%BF%BD"},
        // A truncated sequence is one U+FFFD; a bad continuation starts a new one.
        ByteCase{"TruncatedSequence", "http://example.com/\xE2\x82", "http://example.com/%EF%BF%BD"},
        ByteCase{"BadContinuation", "http://example.com/\xF0\x80",
                 "http://example.com/%EF%BF%BD%EF%BF%BD"},
        ByteCase{"EncodedSurrogate", "http://example.com/?\xED\xA0\x80",
                 "http://example.com/?%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
        ByteCase{"InvalidByteInHostFails", "http://\xFF.com/", std::nullopt},
        ByteCase{"PercentEncodedInvalidUtf8InHostFails", "http://%FF.com/", std::nullopt},
        ByteCase{"TabsAndNewlinesRemoved", "ht\ttp://exa\nmple.com/\r", "http://example.com/"}),
    [](const auto& info) { return std::string(info.param.name); });

// Long inputs of the shapes that make naive parsers quadratic still parse to the right URL.
TEST(UrlLongInput, MegabyteInputsParse) {
  constexpr std::size_t kSize = 1 << 20;
  // Every /a/.. adds a segment and removes it again, so the path never grows and ends as a single
  // slash.
  std::string dots = "http://example.com";
  while (dots.size() < kSize) dots += "/a/..";
  auto u = url::Url::parse(dots);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->pathname(), "/");

  // %2e%2E counts as a double dot in either letter case. At the root there is nothing left to
  // remove, so the path stays there.
  std::string escapes = "http://example.com/";
  while (escapes.size() < kSize) escapes += "%2e%2E/";
  u = url::Url::parse(escapes);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->pathname(), "/");

  const std::string label(kSize, 'a');
  u = url::Url::parse("http://" + label + ".com/");
  ASSERT_TRUE(u);
  // The extra 4 is the length of .com. The megabyte label is accepted because parsing applies no
  // DNS length limit.
  EXPECT_EQ(u->hostname().size(), kSize + 4);

  // A non-ASCII label too long for Punycode fails rather than taking quadratic time.
  std::string umlauts;
  while (umlauts.size() < kSize) umlauts += "\xC3\xA4";
  EXPECT_FALSE(url::Url::parse("http://" + umlauts + ".com/"));

  // Every '@' after the first is part of the password, as are the later ':'.
  std::string userinfo = "http://u:p@";
  // The last @ ends the userinfo and the first colon ends the username. With one repetition,
  // u:p@u:p@host has the password p@u:p, which is stored as p%40u%3Ap, so each round adds
  // %40u%3Ap.
  std::string password = "p";
  while (userinfo.size() < kSize) {
    userinfo += "u:p@";
    password += "%40u%3Ap";
  }
  u = url::Url::parse(userinfo + "host/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->hostname(), "host");
  EXPECT_EQ(u->username(), "u");
  EXPECT_EQ(u->password(), password);
}

TEST(UrlQueryPairs, ReadSetAndAppend) {
  auto u = url::Url::parse("https://hub.example/desktop?a=1&b=x+y&c=%E2%82%AC#frag");
  ASSERT_TRUE(u);
  // Reading decodes both forms: the plus becomes a space and %E2%82%AC becomes the euro sign.
  EXPECT_EQ(u->query_pairs(), (url::QueryPairs{{"a", "1"}, {"b", "x y"}, {"c", "\u20AC"}}));

  // Appending leaves the existing query text as written, so x+y and %E2%82%AC are unchanged, and
  // puts the new pairs before the fragment. The & and = inside a value are escaped, or they would
  // read back as separators.
  u->append_query_pairs({{"token", "a b&c=d"}, {"returnTo", "/desktop/ä"}});
  EXPECT_EQ(u->href(),
            "https://hub.example/desktop?a=1&b=x+y&c=%E2%82%AC&token=a+b%26c%3Dd"
            "&returnTo=%2Fdesktop%2F%C3%A4#frag");
  EXPECT_EQ(u->query_pairs().back(), (url::QueryPair{"returnTo", "/desktop/ä"}));

  // An empty list removes the query altogether, so no lone question mark remains, while the
  // fragment is kept.
  u->set_query_pairs({});
  EXPECT_FALSE(u->query().has_value());
  EXPECT_EQ(u->href(), "https://hub.example/desktop#frag");

  auto none = url::Url::parse("https://hub.example/");
  EXPECT_TRUE(none->query_pairs().empty());
  // An empty value still writes the equals sign.
  none->append_query_pairs({{"k", ""}});
  EXPECT_EQ(none->href(), "https://hub.example/?k=");
}

TEST(UrlEncoded, SerializerKeepsOnlyTheSafeSet) {
  // The byte FF is not valid UTF-8, so it is serialized as U+FFFD.
  EXPECT_EQ(url::urlencoded_serialize({{"a b", "*-._~!'()"}, {"\xFF", "+/"}}),
            "a+b=*-._%7E%21%27%28%29&%EF%BF%BD=%2B%2F");
  // %zz is not a hex escape and stays literal, whereas %FF and %C3 decode to ill-formed bytes that
  // each become U+FFFD.
  EXPECT_EQ(url::urlencoded_parse("a=%zz&%FF=%C3"),
            (url::QueryPairs{{"a", "%zz"}, {"\uFFFD", "\uFFFD"}}));
}

TEST(UrlSetters, PathnameAndHref) {
  auto u = url::Url::parse("https://hub.example/old?q#f");
  // The setter adds the missing leading slash, encodes the space and leaves query and fragment
  // alone.
  u->set_pathname("new path/x");
  EXPECT_EQ(u->href(), "https://hub.example/new%20path/x?q#f");
  u->set_pathname("/a/./b/../c");
  EXPECT_EQ(u->pathname(), "/a/c");

  auto opaque = url::Url::parse("mailto:someone@example.com");
  // A mailto URL has an opaque path, which the pathname setter must not change.
  opaque->set_pathname("/x");
  EXPECT_EQ(opaque->href(), "mailto:someone@example.com");

  // A refused href must leave the earlier URL in place, which the unchanged pathname shows.
  EXPECT_FALSE(u->set_href("not a url"));
  EXPECT_EQ(u->pathname(), "/a/c");
  // zelhub is not a special scheme, so its host is opaque and keeps its capitals instead of being
  // lowercased like a domain.
  EXPECT_TRUE(u->set_href("zelhub://Sign-In/Complete?token=T"));
  EXPECT_EQ(u->host_kind(), url::HostKind::opaque);
  EXPECT_EQ(u->hostname(), "Sign-In");
}

TEST(UrlParse, AgainstBaseString) {
  // Resolving drops the last segment c, then the double dot removes b, which leaves /a/ for x to
  // join.
  auto u = url::Url::parse("../x?y", "https://hub.example/a/b/c");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "https://hub.example/a/x?y");
  // A base that does not parse itself makes the whole parse fail.
  EXPECT_FALSE(url::Url::parse("x", "not a base"));
}

TEST(UrlDomainToAscii, LenientAndStrict) {
  EXPECT_EQ(url::domain_to_ascii("Hub.EXAMPLE"), "hub.example");
  EXPECT_EQ(url::domain_to_ascii("xn--"), "xn--");  // ASCII never fails IDNA
  // The literal is split because a hex escape takes every hex digit that follows, so the c of cher
  // would otherwise become part of \xBC.
  EXPECT_EQ(url::domain_to_ascii("B\xC3\xBC" "cher.de"), "xn--bcher-kva.de");
  EXPECT_EQ(url::domain_to_ascii("a_b"), "a_b");
  // The second argument selects the strict mode, which refuses the underscore that the lenient
  // call above lets through.
  EXPECT_EQ(url::domain_to_ascii("a_b", true), std::nullopt);  // STD3 rules
  EXPECT_EQ(url::domain_to_ascii("\xC2\xAD"), std::nullopt);   // maps to nothing
  EXPECT_EQ(url::domain_to_ascii("a%b"), std::nullopt);        // forbidden domain code point
}

}  // namespace
