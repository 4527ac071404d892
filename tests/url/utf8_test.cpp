// The UTF-8 decoder at the edges of the Encoding Standard's rules: each lead byte range, the
// narrowed second-byte bounds, and how many bytes an ill-formed sequence takes.
#include <gtest/gtest.h>

#include <string>

#include "url/utf8.hpp"

namespace {

using namespace std::string_literals;

struct DecodeCase {
  const char* name;
  std::string bytes;
  char32_t code_point;  // U+FFFD when ill-formed
  std::size_t length;   // for an ill-formed sequence, its maximal subpart
  bool valid;
};

class Utf8Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8Decode, ReadsOneSequence) {
  const auto& c = GetParam();
  const url::Utf8Step step = url::decode_utf8(c.bytes);
  EXPECT_EQ(static_cast<std::uint32_t>(step.code_point), static_cast<std::uint32_t>(c.code_point));
  EXPECT_EQ(step.length, c.length);
  EXPECT_EQ(step.valid, c.valid);
  // The bytes read are valid UTF-8 on their own exactly when they decode.
  if (!c.bytes.empty()) {
    EXPECT_EQ(url::is_valid_utf8(c.bytes.substr(0, c.length)), c.valid);
  }
}

constexpr char32_t fffd = U'\uFFFD';

INSTANTIATE_TEST_SUITE_P(
    Url, Utf8Decode,
    testing::Values(
        DecodeCase{"Nul", "\0"s, 0, 1, true}, DecodeCase{"LastAscii", "\x7F", 0x7F, 1, true},
        DecodeCase{"OnlyTheFirstSequenceIsRead", "\xC3\xA9x", 0xE9, 2, true},
        DecodeCase{"TwoByteMin", "\xC2\x80", 0x80, 2, true},
        DecodeCase{"TwoByteMax", "\xDF\xBF", 0x7FF, 2, true},
        DecodeCase{"ThreeByteMin", "\xE0\xA0\x80", 0x800, 3, true},
        DecodeCase{"BeforeSurrogates", "\xED\x9F\xBF", 0xD7FF, 3, true},
        DecodeCase{"AfterSurrogates", "\xEE\x80\x80", 0xE000, 3, true},
        DecodeCase{"ThreeByteMax", "\xEF\xBF\xBF", 0xFFFF, 3, true},
        DecodeCase{"FourByteMin", "\xF0\x90\x80\x80", 0x10000, 4, true},
        DecodeCase{"FourByteMax", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
        // Overlong forms: C0 and C1 never lead; after E0 and F0 the second byte is refused.
        DecodeCase{"OverlongTwoByteNul", "\xC0\x80", fffd, 1, false},
        DecodeCase{"OverlongTwoByteC1", "\xC1\xBF", fffd, 1, false},
        DecodeCase{"OverlongThreeByte", "\xE0\x9F\xBF", fffd, 1, false},
        DecodeCase{"OverlongFourByte", "\xF0\x8F\xBF\xBF", fffd, 1, false},
        DecodeCase{"FirstSurrogate", "\xED\xA0\x80", fffd, 1, false},
        DecodeCase{"LastSurrogate", "\xED\xBF\xBF", fffd, 1, false},
        DecodeCase{"PastMaxAfterF4", "\xF4\x90\x80\x80", fffd, 1, false},
        DecodeCase{"PastMaxLeadF5", "\xF5\x80\x80\x80", fffd, 1, false},
        DecodeCase{"LeadFF", "\xFF", fffd, 1, false},
        DecodeCase{"LoneContinuation", "\x80", fffd, 1, false},
        // Truncated or broken sequences take the bytes that could still have begun one.
        DecodeCase{"LoneLead", "\xF0", fffd, 1, false},
        DecodeCase{"TruncatedThreeByte", "\xE2\x82", fffd, 2, false},
        DecodeCase{"TruncatedFourByte", "\xF0\x9F\x98", fffd, 3, false},
        DecodeCase{"AsciiEndsSequence",
                   "\xE2\x82"
                   "A",
                   fffd, 2, false},
        DecodeCase{"NewLeadEndsSequence", "\xF0\x9F\xC3\xA9", fffd, 2, false},
        DecodeCase{"Empty", "", fffd, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8Sanitize, ReplacesEachMaximalSubpartWithOneReplacementCharacter) {
  EXPECT_EQ(url::utf8_sanitize("caf\xC3\xA9 \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(url::utf8_sanitize("a\xF0\x9F\x98"
                               "b\xED\xA0\x80"
                               "c\xC0\xAF"),
            "a\uFFFD"
            "b\uFFFD\uFFFD\uFFFD"
            "c\uFFFD\uFFFD");
  EXPECT_EQ(url::utf8_sanitize("\xE2\x82\xE2\x82\xAC"), "\uFFFD\u20AC");
  EXPECT_TRUE(url::is_valid_utf8(url::utf8_sanitize("\xFF\xFE\x80\xBF\xF4\x90")));
  EXPECT_EQ(url::utf8_sanitize(""), "");
}

TEST(Utf8Valid, ChecksEverySequenceAfterAnAsciiStart) {
  EXPECT_TRUE(url::is_valid_utf8(""));
  EXPECT_TRUE(url::is_valid_utf8("plain ascii, then \xE2\x82\xAC"));
  EXPECT_FALSE(url::is_valid_utf8("plain ascii, then \xE2\x82\xAC\xED\xA0\x80"));
  EXPECT_FALSE(url::is_valid_utf8("plain ascii, then \xE2\x82"));
}

}  // namespace
