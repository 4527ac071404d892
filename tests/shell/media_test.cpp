// The media module against the fake backend: who is asked, what is remembered and where, one
// prompt per window at a time; and the file of remembered answers on its own.
#include <shell/fake/fake.hpp>
#include <shell/shell.hpp>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "media.hpp"
#include "log_lines.hpp"
#include "temp_dir.hpp"

namespace {

using shell::MediaKinds;
using shell::MediaPromptAnswer;
using shell::detail::MediaChoices;
using shell::fake::Session;
using test_support::LogLines;
using test_support::TempDir;

// Checks how requests for the camera, microphone and screen are decided, at two levels. The
// MediaChoices tests drive the store directly on files in a temporary folder. The MediaRule tests
// go through MediaApp, which starts a Session, fires requests at the window labelled main and
// reads each answer from a shared optional that stays empty while the request is undecided. Both
// levels meet in the stored choices file, so a second MediaApp on the same folder stands for a
// restart. A prompt can be answered only after its request was fired, so the order of calls in
// those tests matters.
constexpr MediaKinds camera{.camera = true};
constexpr MediaKinds microphone{.microphone = true};
constexpr MediaKinds call{.camera = true, .microphone = true};
constexpr MediaKinds screen{.screen = true};
constexpr const char* app_id = "app.media.test";

// A file that cannot be opened yields an empty string rather than an error; parsing that as JSON
// then throws and fails the test.
std::string read(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The unnamed stream is destroyed at the end of the statement, so the text is flushed and the file
// closed before the function returns. The parent folder must already exist, since ofstream creates
// none.
void write(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file) << text;
}

// ---------------------------------------------------------------- the file

TEST(MediaChoices, AnswersOutliveTheObjectAndForgetRemovesThem) {
  TempDir dir("media");
  // Nothing in the test creates the data folder, so the first remember has to make it, with the
  // permissions checked below.
  const auto file = dir / "data" / "choices.json";
  {
    // The scope destroys this object before the next one reads, so what the second one reports can
    // only come from the file.
    MediaChoices choices(file);
    // One call with two kinds stores an answer for each of them, and the later answer for the
    // screen must leave both in place.
    ASSERT_TRUE(choices.remember(call, true));
    ASSERT_TRUE(choices.remember(screen, false));
  }
  MediaChoices again(file);
  EXPECT_EQ(again.camera(), MediaChoices::Choice::allow);
  EXPECT_EQ(again.microphone(), MediaChoices::Choice::allow);
  EXPECT_EQ(again.screen(), MediaChoices::Choice::deny);
  // The mask drops the set-id and sticky bits, leaving 0700 to compare for the folder and 0600 for
  // the file.
  EXPECT_EQ(std::filesystem::status(file.parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".new"));

  ASSERT_TRUE(again.forget());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(MediaChoices(file).camera(), MediaChoices::Choice::unknown);
}

TEST(MediaChoices, ADamagedFileCountsAsNoAnswersWithAWarningAndIsReplaced) {
  // Each text is bad in its own way: no JSON, an array instead of an object, an unknown word, a
  // boolean instead of a string, a missing brace. The last is valid JSON, 19 characters plus 5000
  // trailing spaces, so only its length of 5019 can get it refused.
  const std::vector<std::string> damaged = {
      "not json", "[\"camera\"]", R"({"camera": "maybe"})", R"({"camera": true})",
      R"({"camera": "allow")", "{\"camera\": \"allow\"}" + std::string(5000, ' '),
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text.substr(0, 40));
    TempDir dir("media");
    const auto file = dir / "choices.json";
    write(file, text);
    // The sink has to be in place before the store is built, or a warning logged while reading the
    // file would be missed.
    LogLines warnings(shell::LogLevel::warn);
    MediaChoices choices(file);
    EXPECT_EQ(choices.decide(camera), MediaChoices::Decision::ask);
    // An ASSERT, because the next line indexes the first element and must not run on an empty
    // list.
    ASSERT_EQ(warnings.lines().size(), 1u);
    EXPECT_NE(warnings.lines()[0].find("damaged"), std::string::npos) << warnings.lines()[0];
    ASSERT_TRUE(choices.remember(microphone, false));
    // Comparing the whole document shows that nothing of the damaged text, such as a camera entry,
    // is carried over.
    EXPECT_EQ(nlohmann::json::parse(read(file)), nlohmann::json({{"microphone", "deny"}}));
  }
}

TEST(MediaChoices, ALinkInPlaceOfTheFileIsNotFollowed) {
  TempDir dir("media");
  // The target holds a valid allow, so following the link would give Choice::allow; unknown proves
  // that it was not read.
  write(dir / "elsewhere.json", R"({"camera": "allow"})");
  std::filesystem::create_symlink(dir / "elsewhere.json", dir / "choices.json");
  LogLines warnings(shell::LogLevel::warn);
  MediaChoices choices(dir / "choices.json");
  EXPECT_EQ(choices.camera(), MediaChoices::Choice::unknown);
  EXPECT_EQ(warnings.lines().size(), 1u);
}

TEST(MediaChoices, ARequestIsDecidedByEveryKindItAsksFor) {
  // A kind that is stored but not asked for has no say: with the camera denied and the microphone
  // allowed, the microphone alone is allowed although the call on the same file is denied.
  struct Case {
    const char* stored;
    MediaKinds asked;
    MediaChoices::Decision decision;
  };
  using D = MediaChoices::Decision;
  const std::vector<Case> cases = {
      {"{}", call, D::ask},
      {R"({"camera": "allow", "microphone": "allow"})", call, D::allow},
      {R"({"camera": "allow", "microphone": "allow"})", screen, D::ask},
      // Mixed: one kind allowed and one never answered asks about the whole request; one denied
      // refuses it whatever the other says.
      {R"({"camera": "allow"})", call, D::ask},
      {R"({"camera": "deny", "microphone": "allow"})", call, D::deny},
      {R"({"camera": "deny", "microphone": "allow"})", microphone, D::allow},
      {R"({"screen": "deny"})", screen, D::deny},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    TempDir dir("media");
    write(dir / "choices.json", c.stored);
    EXPECT_EQ(MediaChoices(dir / "choices.json").decide(c.asked), c.decision);
  }
}

TEST(MediaText, PromptsAndTitlesNameWhatIsAsked) {
  EXPECT_EQ(shell::media_prompt_text("Demo", call), "Demo wants to use your camera and microphone");
  EXPECT_EQ(shell::media_prompt_text("Demo", camera), "Demo wants to use your camera");
  EXPECT_EQ(shell::media_prompt_text("Demo", microphone), "Demo wants to use your microphone");
  EXPECT_EQ(shell::media_prompt_text("Demo", screen), "Demo wants to share your screen");
  EXPECT_EQ(shell::media_in_use_title("Demo Hub", call), "Demo Hub \u2014 camera and microphone in use");
  EXPECT_EQ(shell::media_in_use_title("Demo Hub", screen), "Demo Hub \u2014 screen in use");
  // With no kind in use the title is the bare name, without the dash.
  EXPECT_EQ(shell::media_in_use_title("Demo Hub", {}), "Demo Hub");
}

// ---------------------------------------------------------------- the rule, through the fake

// An application whose private data folder is under `data` (XDG_DATA_HOME), with a main window
// on `page`; the media policy admits pages of https://hub.example only.
class MediaApp {
public:
  // The variable is set before the Session is built so that the application finds this folder. It
  // belongs to the whole process and stays set, so the last argument of 1 lets each new MediaApp
  // replace the previous value.
  MediaApp(const std::filesystem::path& data, std::string page, bool with_policy = true) {
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    shell::Context ctx;
    ctx.identifier = app_id;
    ctx.package.name = "Demo Hub";
    // The two names differ, so a prompt that starts with "Demo wants" shows that the short name
    // was used.
    ctx.identity.short_name = "Demo";
    shell::WindowConfig main;
    main.label = "main";
    main.url = std::move(page);
    ctx.windows.push_back(main);
    shell::Builder builder;
    if (with_policy) {
      builder.media_policy([](const shell::WebView&, const url::Url& page) {
        return page.origin() == "https://hub.example";
      });
    }
    session_ = std::make_unique<Session>(std::move(builder), std::move(ctx));
  }
  shell::fake::FakeBackend& fake() { return session_->fake(); }
  // Empty means undecided; otherwise it holds whether the request was allowed. The pointer is
  // shared with the fake's side, so an answer given later appears in the optional the test already
  // holds.
  std::shared_ptr<std::optional<bool>> ask(MediaKinds kinds) {
    return fake().fire_media_request("main", kinds);
  }
  // Returns an empty string when no prompt is showing on the main window.
  std::string prompt() {
    auto prompts = fake().media_prompts();
    auto it = prompts.find("main");
    return it == prompts.end() ? std::string() : it->second;
  }

private:
  std::unique_ptr<Session> session_;
};

TEST(MediaRule, PagesThePolicyDoesNotAdmitAreRefusedWithoutAsking) {
  TempDir dir("media");
  // The first pair has a policy that rejects the page; the second has an admitted origin but no
  // policy at all, which must refuse as well.
  for (const auto& [page, policy] : std::vector<std::pair<std::string, bool>>{
           {"https://elsewhere.example/", true}, {"https://hub.example/", false}}) {
    SCOPED_TRACE(page);
    MediaApp app(dir.path(), page, policy);
    auto answer = app.ask(call);
    ASSERT_TRUE(answer->has_value());
    // The first star follows the shared pointer, the second reads the optional, which the ASSERT
    // above has shown to be filled.
    EXPECT_FALSE(**answer);
    EXPECT_TRUE(app.fake().media_prompt_history().empty());
  }
}

TEST(MediaRule, AnAnswerIsRememberedPerKindAcrossARestart) {
  TempDir dir("media");
  {
    // The scope ends this application before the restarted one is built on the same folder.
    MediaApp app(dir.path(), "https://hub.example/desktop");
    auto first = app.ask(call);
    EXPECT_FALSE(first->has_value());
    EXPECT_EQ(app.prompt(), "Demo wants to use your camera and microphone");
    app.fake().answer_media_prompt("main", MediaPromptAnswer::allow);
    ASSERT_TRUE(first->has_value());
    EXPECT_TRUE(**first);
    EXPECT_EQ(app.prompt(), "");

    // The same kinds again, and one of them alone: allowed at once.
    EXPECT_EQ(*app.ask(call), std::optional<bool>(true));
    EXPECT_EQ(*app.ask(microphone), std::optional<bool>(true));
    // The screen was never answered: asked.
    auto share = app.ask(screen);
    EXPECT_EQ(app.prompt(), "Demo wants to share your screen");
    app.fake().answer_media_prompt("main", MediaPromptAnswer::deny);
    EXPECT_EQ(*share, std::optional<bool>(false));
    // Two prompts for four requests: the call and the screen were asked, the two in between were
    // settled from memory.
    EXPECT_EQ(app.fake().media_prompt_history().size(), 2u);
  }
  EXPECT_TRUE(std::filesystem::exists(dir / app_id / "media-choices.json"));
  MediaApp restarted(dir.path(), "https://hub.example/desktop");
  EXPECT_EQ(*restarted.ask(call), std::optional<bool>(true));
  EXPECT_EQ(*restarted.ask(screen), std::optional<bool>(false));
  // A new session starts with an empty history, so both answers came from the file.
  EXPECT_TRUE(restarted.fake().media_prompt_history().empty());

  // Forgotten: asked again.
  restarted.fake().fire_forget_media_choices();
  EXPECT_FALSE(std::filesystem::exists(dir / app_id / "media-choices.json"));
  auto again = restarted.ask(camera);
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(restarted.prompt(), "Demo wants to use your camera");
}

TEST(MediaRule, RequestsWaitForTheShownPromptAndAreDecidedAgainAfterIt) {
  TempDir dir("media");
  MediaApp app(dir.path(), "https://hub.example/desktop");
  auto first = app.ask(camera);
  auto same = app.ask(camera);
  // The first request puts up its prompt; this one and the one before wait behind it, so the
  // history holds one entry for three requests.
  auto other = app.ask(microphone);
  EXPECT_EQ(app.fake().media_prompt_history().size(), 1u);
  EXPECT_FALSE(same->has_value());

  app.fake().answer_media_prompt("main", MediaPromptAnswer::deny);
  EXPECT_EQ(*first, std::optional<bool>(false));
  // The answer covers the second request; the third asks about a kind of its own.
  EXPECT_EQ(*same, std::optional<bool>(false));
  EXPECT_FALSE(other->has_value());
  EXPECT_EQ(app.prompt(), "Demo wants to use your microphone");
  app.fake().answer_media_prompt("main", MediaPromptAnswer::allow);
  EXPECT_EQ(*other, std::optional<bool>(true));
}

TEST(MediaRule, ADismissedPromptOrAWithdrawnRequestRefusesAndRemembersNothing) {
  TempDir dir("media");
  MediaApp app(dir.path(), "https://hub.example/desktop");
  auto closed = app.ask(call);
  // Dismissing refuses this request but stores no denial, which is why the same request below gets
  // a prompt again.
  app.fake().answer_media_prompt("main", MediaPromptAnswer::dismissed);
  EXPECT_EQ(*closed, std::optional<bool>(false));

  auto shown = app.ask(call);
  auto waiting = app.ask(screen);
  EXPECT_EQ(app.prompt(), "Demo wants to use your camera and microphone");
  // Withdrawal ends the shown request and also the one still waiting, whose prompt must not come
  // up afterwards.
  app.fake().fire_media_withdrawn("main");
  EXPECT_EQ(*shown, std::optional<bool>(false));
  EXPECT_EQ(*waiting, std::optional<bool>(false));
  EXPECT_EQ(app.prompt(), "");
  // A late answer to the prompt that was taken away changes nothing.
  app.fake().answer_media_prompt("main", MediaPromptAnswer::allow);

  // Neither the dismissal, the withdrawal nor the late allow may have written an answer.
  EXPECT_FALSE(std::filesystem::exists(dir / app_id / "media-choices.json"));
  auto asked_again = app.ask(call);
  EXPECT_FALSE(asked_again->has_value());
  // The dismissed prompt, the withdrawn one and this one make three; the waiting screen request
  // never reached a prompt.
  EXPECT_EQ(app.fake().media_prompt_history().size(), 3u);
}

TEST(MediaRule, APromptThatCannotBeShownRefuses) {
  TempDir dir("media");
  MediaApp app(dir.path(), "https://hub.example/desktop");
  // The failure is set before the request, which must then be refused at once instead of staying
  // undecided, with no denial stored.
  app.fake().fail(shell::fake::Op::media_prompt);
  EXPECT_EQ(*app.ask(camera), std::optional<bool>(false));
  EXPECT_FALSE(std::filesystem::exists(dir / app_id / "media-choices.json"));
}

}  // namespace
