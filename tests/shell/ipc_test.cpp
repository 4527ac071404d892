/*
 * Checks the path of a page's command without a window: raw text is decoded into a message, its
 * arguments are read with strict types, and a reply or answer goes back. Two parameterised suites
 * feed tables of cases through the decoder and the 32-bit argument reader; a row names its test
 * and carries its input. The remaining tests cover well-formed messages, reply encoding, booleans
 * and strings, and the rule that a call gets exactly one answer.
 */
#include <shell/invoke.hpp>
#include <shell/ipc.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

// `name` becomes the test's suffix, so it has to be unique in the table and made of letters and
// digits. `raw` is a std::string because some rows are built at run time.
struct BadMessage {
  const char* name;
  std::string raw;
};

class IpcRejects : public testing::TestWithParam<BadMessage> {};

TEST_P(IpcRejects, WithAnErrorAndNoCrash) {
  auto decoded = shell::decode_ipc_message(GetParam().raw);
  EXPECT_FALSE(decoded.has_value());
}

// In TooLarge the filler alone is max_ipc_message_bytes long, so the JSON around it takes the
// message over that size. The bytes 0xff and 0xfe never occur in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Table, IpcRejects,
    testing::Values(
        BadMessage{"Empty", ""}, BadMessage{"NotJson", "{id:1"},
        BadMessage{"Array", "[1,2]"}, BadMessage{"NoId", R"({"cmd":"x"})"},
        BadMessage{"NegativeId", R"({"id":-1,"cmd":"x"})"},
        BadMessage{"FractionalId", R"({"id":1.5,"cmd":"x"})"},
        BadMessage{"StringId", R"({"id":"1","cmd":"x"})"},
        BadMessage{"NoCommand", R"({"id":1})"},
        BadMessage{"EmptyCommand", R"({"id":1,"cmd":""})"},
        BadMessage{"CommandNotString", R"({"id":1,"cmd":7})"},
        BadMessage{"LongCommand", R"({"id":1,"cmd":")" + std::string(300, 'a') + "\"}"},
        BadMessage{"ArgsArray", R"({"id":1,"cmd":"x","args":[1]})"},
        BadMessage{"FrameUrlNumber", R"({"id":1,"cmd":"x","frameUrl":5})"},
        BadMessage{"DocumentNumber", R"({"id":1,"cmd":"x","document":5})"},
        BadMessage{"LongDocument",
                   R"({"id":1,"cmd":"x","document":")" + std::string(65, 'a') + "\"}"},
        BadMessage{"DeepNesting",
                   R"({"id":1,"cmd":"x","args":{"a":)" + std::string(100000, '[') + "}}"},
        BadMessage{"TooLarge", R"({"id":1,"cmd":"x","args":{"a":")" +
                                   std::string(shell::max_ipc_message_bytes, 'a') + "\"}}"},
        BadMessage{"InvalidUtf8", "{\"id\":1,\"cmd\":\"\xff\xfe\"}"}),
    [](const testing::TestParamInfo<BadMessage>& info) { return info.param.name; });

// The id is 2^64 - 1, the largest unsigned 64-bit value, which a detour through double or a signed
// type would not preserve. The unknown key "extra" is ignored.
TEST(Ipc, DecodesAWellFormedMessage) {
  auto m = shell::decode_ipc_message(
      R"({"id":18446744073709551615,"cmd":"desktop_unread","args":{"count":3},"frameUrl":"https://h/","document":"0123456789abcdef0123456789abcdef","extra":1})");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->id, 18446744073709551615ull);
  EXPECT_EQ(m->command, "desktop_unread");
  EXPECT_EQ(m->args, nlohmann::json({{"count", 3}}));
  EXPECT_EQ(m->frame_url, "https://h/");
  EXPECT_EQ(m->document, "0123456789abcdef0123456789abcdef");

  // Zero is a valid id, null "args" become an empty object, and "frameUrl" and "document" may be
  // absent.
  auto bare = shell::decode_ipc_message(R"({"id":0,"cmd":"desktop_ready","args":null})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->args.is_object());
  EXPECT_TRUE(bare->args.empty());
  // Brackets inside strings do not count as nesting.
  EXPECT_TRUE(shell::decode_ipc_message(R"({"id":1,"cmd":"x","args":{"s":")" +
                                        std::string(1000, '[') + "\"}}")
                  .has_value());
}

// By default nlohmann::json's dump() throws on invalid UTF-8. Parsing the reply back shows that
// the encoder still produced valid JSON.
TEST(Ipc, ReplyEncodingSurvivesInvalidUtf8) {
  auto reply = shell::encode_ipc_reply(4, false, nlohmann::json("bad \xff text"));
  auto doc = nlohmann::json::parse(reply);
  EXPECT_EQ(doc["id"], 4);
  EXPECT_EQ(doc["ok"], false);
  EXPECT_TRUE(doc["value"].is_string());
}

// An empty `count` means that the argument must be refused.
struct ArgCase {
  const char* name;
  const char* args;
  std::optional<std::uint32_t> count;
};

class U32Argument : public testing::TestWithParam<ArgCase> {};

TEST_P(U32Argument, AcceptsOnlyPlainIntegersInRange) {
  shell::Invoke call;
  call.command = "desktop_unread";
  call.args = nlohmann::json::parse(GetParam().args);
  auto count = call.arg_u32("count");
  if (GetParam().count) {
    ASSERT_TRUE(count.has_value()) << count.error();
    EXPECT_EQ(*count, *GetParam().count);
  } else {
    ASSERT_FALSE(count.has_value());
    EXPECT_NE(count.error().find("`count`"), std::string::npos);
    EXPECT_NE(count.error().find("`desktop_unread`"), std::string::npos);
  }
}

// 4294967295 is 2^32 - 1; one more would wrap to 0 in a plain cast. 1.0 and 1e2 are whole numbers
// but parse as floating point, so they are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, U32Argument,
    testing::Values(ArgCase{"Zero", R"({"count":0})", 0u},
                    ArgCase{"Max", R"({"count":4294967295})", 4294967295u},
                    ArgCase{"TooLarge", R"({"count":4294967296})", std::nullopt},
                    ArgCase{"Negative", R"({"count":-1})", std::nullopt},
                    ArgCase{"Fraction", R"({"count":1.0})", std::nullopt},
                    ArgCase{"Exponent", R"({"count":1e2})", std::nullopt},
                    ArgCase{"String", R"({"count":"1"})", std::nullopt},
                    ArgCase{"Boolean", R"({"count":true})", std::nullopt},
                    ArgCase{"Missing", R"({})", std::nullopt}),
    [](const testing::TestParamInfo<ArgCase>& info) { return info.param.name; });

// Nothing is converted: 1 is not true, a number is not text, and an absent argument is an error.
TEST(InvokeArguments, BooleansAndStringsAreStrict) {
  shell::Invoke call;
  call.command = "c";
  call.args = {{"request", 1}, {"flag", true}, {"text", "t"}, {"number", 1}};
  EXPECT_FALSE(call.arg_bool("request").has_value());
  EXPECT_EQ(call.arg_bool("flag"), true);
  EXPECT_EQ(call.arg_string("text"), "t");
  EXPECT_FALSE(call.arg_string("number").has_value());
  EXPECT_FALSE(call.arg_string("absent").has_value());
}

TEST(Responder, AnswersOnceAndRejectsWhenDroppedUnanswered) {
  std::vector<shell::InvokeAnswer> answers;
  {
    shell::Responder r([&](shell::InvokeAnswer a) { answers.push_back(std::move(a)); });
    // Copies share one answer state: once `copy` has resolved, `r` counts as answered and its
    // reject() returns false without reaching the callback.
    auto copy = r;
    EXPECT_TRUE(copy.resolve(nlohmann::json(nullptr)));
    EXPECT_FALSE(r.reject("late"));
    EXPECT_TRUE(r.answered());
  }
  {
    // Goes out of scope unanswered, which by itself delivers the failure checked below as the
    // second answer.
    shell::Responder dropped([&](shell::InvokeAnswer a) { answers.push_back(std::move(a)); });
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_TRUE(answers[0].value.is_null());
  EXPECT_FALSE(answers[1].ok);
  EXPECT_EQ(answers[1].value, "command produced no answer");
}

}  // namespace
