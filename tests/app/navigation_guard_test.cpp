#include "program/navigation_guard.hpp"

#include "program/launch_limit.hpp"

#include <shell/fake/fake.hpp>
#include <shell/shell.hpp>
#include <vornix/build_settings.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "event_log.hpp"

namespace {

using namespace std::chrono_literals;
using shell::fake::Op;
using shell::fake::Session;
using test_support::EventLog;
using test_support::eventually;
using Lines = std::vector<std::string>;

const std::string hub = std::string(build::hub_origin);

url::Url parse(std::string_view text) {
  auto parsed = url::Url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : *url::Url::parse("about:blank");
}

// Two web views, so a test can see that the panel goes to the view that navigated.
shell::Context two_windows() {
  shell::Context ctx;
  ctx.identifier = "app.vornix.hub.desktop.test";
  for (const char* label : {"main", "second"}) {
    shell::WindowConfig window;
    window.label = label;
    window.url = hub + "/desktop";
    ctx.windows.push_back(window);
  }
  return ctx;
}

shell::Builder guarded() {
  shell::Builder builder;
  builder.plugin(program::navigation_guard());
  return builder;
}

class GuardTest : public ::testing::Test {
protected:
  GuardTest() : session_(guarded(), two_windows()) {}

  shell::fake::FakeBackend& fake() { return session_.fake(); }
  Lines scripts(std::string_view label) { return fake().window(label)->scripts; }

  // Waits until the job of one cancelled navigation has asked the opener (or failed to), then
  // runs what it posted to the main thread. The opener is the job's last step: a line the job
  // logs before it (a panel it could not post) does not mean the job is done.
  void finish_job() {
    ASSERT_TRUE(eventually([&] {
      if (!fake().opened_urls().empty()) return true;
      for (const auto& line : log_.lines()) {
        if (line.ends_with("browser_open_failed")) return true;
      }
      return false;
    })) << "the job never reached the opener";
    fake().drain();
  }

  // For decisions that start no job: give a stray job time to show itself.
  void settle() {
    std::this_thread::sleep_for(100ms);
    fake().drain();
  }

  EventLog log_;
  Session session_;
};

// ---- the decision table, as the hook answers it and what follows

struct NavigationCase {
  const char* name;
  std::string url;
  bool allowed;
  std::optional<std::string> opened;  // the text handed to the default browser
  bool panel;
  Lines log;
};

class GuardDecisionTest : public GuardTest, public ::testing::WithParamInterface<NavigationCase> {};

TEST_P(GuardDecisionTest, AnswersAndFollowsUp) {
  const NavigationCase& c = GetParam();
  const Lines before = scripts("second");

  EXPECT_EQ(fake().fire_navigation("second", parse(c.url)), c.allowed);

  if (c.opened) {
    finish_job();
    EXPECT_EQ(fake().opened_urls(), Lines{*c.opened});
  } else {
    settle();
    EXPECT_TRUE(fake().opened_urls().empty());
  }
  const Lines after = scripts("second");
  if (c.panel) {
    ASSERT_EQ(after.size(), before.size() + 1);
    const std::string literal = "\"" + *c.opened + "\"";
    EXPECT_TRUE(after.back().ends_with("})\n(" + literal + ");")) << after.back();
  } else {
    EXPECT_EQ(after, before);
  }
  EXPECT_EQ(scripts("main"), Lines{}) << "the panel belongs to the view that navigated";
  EXPECT_EQ(fake().window("main")->navigations, Lines{}) << "nothing is dispatched as a deep link";
  EXPECT_EQ(log_.lines(), c.log);
}

const std::string start = hub + "/api/desktop/auth/start";
const std::string offline = std::string(build::offline_page_url);

INSTANTIATE_TEST_SUITE_P(
    Decisions, GuardDecisionTest,
    ::testing::Values(
        NavigationCase{"HubPageLoadsInPlace", hub + "/acme/chat?thread=T1", true, {}, false, {}},
        NavigationCase{
            "ServiceDomainLoadsInPlace", "https://vornix.test/pricing", true, {}, false, {}},
        NavigationCase{"OfflinePageLoadsInPlace", offline, true, {}, false, {}},
        NavigationCase{"OfflinePageWithQueryIsDropped", offline + "?retry=1", false, {}, false, {}},
        NavigationCase{"SignInStartGoesToBrowserWithPanel",
                       start + "?from=desktop",
                       false,
                       start + "?from=desktop",
                       true,
                       {"INFO event=browser_handoff_queued"}},
        NavigationCase{"LoginBackToStartGoesToBrowserWithPanel",
                       hub + "/login?callbackUrl=%2Fapi%2Fdesktop%2Fauth%2Fstart",
                       false,
                       hub + "/login?callbackUrl=%2Fapi%2Fdesktop%2Fauth%2Fstart",
                       true,
                       {"INFO event=browser_handoff_queued"}},
        NavigationCase{"WebLoginGoesToBrowserWithPanel",
                       hub + "/login?desktopWeb=1",
                       false,
                       hub + "/login?desktopWeb=1",
                       true,
                       {"INFO event=browser_handoff_queued"}},
        NavigationCase{"PlainHttpHubGoesToBrowserQuietly",
                       "http://hub.vornix.test/desktop",
                       false,
                       "http://hub.vornix.test/desktop",
                       false,
                       {}},
        NavigationCase{"ForeignLinkGoesToBrowserQuietly",
                       "https://Example.com/a b?q=1#f",
                       false,
                       "https://example.com/a%20b?q=1#f",
                       false,
                       {}},
        NavigationCase{
            "OwnDeepLinkSchemeIsDropped", "hub://open?path=/acme/chat", false, {}, false, {}},
        NavigationCase{"SignInLinkIsDropped", "zelhub://auth/sso?token=abc", false, {}, false, {}},
        NavigationCase{"AboutBlankIsDropped", "about:blank", false, {}, false, {}},
        NavigationCase{"DataIsDropped", "data:text/html,<b>x</b>", false, {}, false, {}},
        NavigationCase{"MailtoIsDropped", "mailto:someone@example.com", false, {}, false, {}},
        NavigationCase{"FileIsDropped", "file:///etc/passwd", false, {}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- failures of the follow-up work: logged without URL or error text, never retried

struct FailureCase {
  const char* name;
  std::string url;
  Op failing;
  bool panel;
  bool opened;
  Lines log;
};

class GuardFailureTest : public GuardTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(GuardFailureTest, LogsAndGoesOn) {
  const FailureCase& c = GetParam();
  const std::size_t before = scripts("main").size();
  fake().fail(c.failing, "boom at " + c.url);

  EXPECT_FALSE(fake().fire_navigation("main", parse(c.url)));
  finish_job();

  EXPECT_EQ(scripts("main").size(), before + (c.panel ? 1 : 0));
  EXPECT_EQ(!fake().opened_urls().empty(), c.opened);
  EXPECT_EQ(log_.lines(), c.log);
  EXPECT_EQ(log_.text().find("boom"), std::string::npos);
  EXPECT_EQ(log_.text().find("://"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, GuardFailureTest,
    ::testing::Values(
        // The panel is asked for before the browser, and a refused panel does not stop the browser.
        FailureCase{"PanelScriptRefused",
                    start,
                    Op::eval,
                    false,
                    true,
                    {"INFO event=browser_handoff_queued", "ERROR event=browser_handoff_ui_failed"}},
        FailureCase{
            "MainThreadUnreachable",
            start,
            Op::post,
            false,
            true,
            {"INFO event=browser_handoff_queued", "ERROR event=browser_handoff_dispatch_failed"}},
        // The panel still shows; its time-out is the user's only notice.
        FailureCase{"BrowserRefusesSignIn",
                    start,
                    Op::open_url,
                    true,
                    false,
                    {"INFO event=browser_handoff_queued", "ERROR event=browser_open_failed"}},
        FailureCase{"BrowserRefusesExternalLink",
                    "https://example.com/x",
                    Op::open_url,
                    false,
                    false,
                    {"ERROR event=external_browser_open_failed"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GuardTest, EveryHandoffGetsItsOwnPanelScriptInItsView) {
  EXPECT_FALSE(fake().fire_navigation("main", parse(start)));
  finish_job();
  ASSERT_TRUE(eventually([&] { return fake().opened_urls().size() == 1; }));
  // A person's retry: not held back by the limit on launches no person asked for.
  EXPECT_FALSE(fake().fire_navigation("main", parse(start + "?again=1"),
                                      {shell::NavigationFrame::top, true}));
  ASSERT_TRUE(eventually([&] { return fake().opened_urls().size() == 2; }));
  fake().drain();

  // The page keeps one panel: each script replaces the earlier one (checked in a real page by
  // the end-to-end tests); here each hand-off must reach the view exactly once.
  const Lines main_scripts = scripts("main");
  ASSERT_EQ(main_scripts.size(), 2u);
  EXPECT_TRUE(main_scripts[0].ends_with("(\"" + start + "\");"));
  EXPECT_TRUE(main_scripts[1].ends_with("(\"" + start + "?again=1\");"));
  EXPECT_EQ(log_.lines(),
            (Lines{"INFO event=browser_handoff_queued", "INFO event=browser_handoff_queued"}));
}

// ---- navigations whose frame the shell cannot tell yet

struct FrameCase {
  const char* name;
  std::string url;
  shell::NavigationInfo info;
  bool allowed;
  bool opened;
  Lines log;
  friend void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }
};

class GuardFrameTest : public GuardTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(GuardFrameTest, OnlyAPersonOrTheTopFrameReachesTheBrowser) {
  const FrameCase& c = GetParam();
  EXPECT_EQ(fake().fire_navigation("main", parse(c.url), c.info), c.allowed);
  if (c.opened) {
    finish_job();
    EXPECT_EQ(fake().opened_urls(), Lines{c.url});
  } else {
    settle();
    EXPECT_TRUE(fake().opened_urls().empty());
    EXPECT_EQ(scripts("main"), Lines{});
  }
  EXPECT_EQ(log_.lines(), c.log);
}

constexpr shell::NavigationInfo unknown_frame{shell::NavigationFrame::unknown, false};
constexpr shell::NavigationInfo unknown_frame_clicked{shell::NavigationFrame::unknown, true};
constexpr shell::NavigationInfo top_frame{shell::NavigationFrame::top, false};

INSTANTIATE_TEST_SUITE_P(
    Frames, GuardFrameTest,
    ::testing::Values(
        // Asked again as the top frame's if it is one; a frame's own page loads in the frame.
        FrameCase{"ForeignPageOfAnUnknownFrameGoesAhead",
                  "https://example.com/embed",
                  unknown_frame,
                  true,
                  false,
                  {}},
        FrameCase{"ForeignPageOfTheTopFrameGoesToBrowser",
                  "https://example.com/embed",
                  top_frame,
                  false,
                  true,
                  {}},
        FrameCase{"ForeignLinkAPersonClickedGoesToBrowser",
                  "https://example.com/a",
                  unknown_frame_clicked,
                  false,
                  true,
                  {}},
        FrameCase{"HubPageLoadsInAnyFrame", hub + "/desktop", unknown_frame, true, false, {}},
        FrameCase{"SignInStartLeavesWhateverTheFrame",
                  start,
                  unknown_frame,
                  false,
                  true,
                  {"INFO event=browser_handoff_queued"}},
        FrameCase{"DeepLinkSchemeIsDroppedInAnyFrame",
                  "zelhub://auth/sso?token=abc",
                  unknown_frame_clicked,
                  false,
                  false,
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- browser launches no person asked for

TEST(LaunchLimit, OnePerIntervalWithoutAPersonAndEveryOneWithOne) {
  using namespace std::chrono_literals;
  program::LaunchLimit limit(10s);
  const auto t0 = program::LaunchLimit::Clock::time_point() + 1h;
  struct Step {
    std::chrono::milliseconds at;
    bool gesture;
    bool launches;
    std::optional<std::chrono::milliseconds> report_at;  // set on an interval's first drop
  };
  auto run = [&](std::initializer_list<Step> steps) {
    for (const Step& step : steps) {
      const auto decision = limit.admit(t0 + step.at, step.gesture);
      EXPECT_EQ(decision.launch, step.launches) << step.at.count();
      ASSERT_EQ(decision.report_at.has_value(), step.report_at.has_value()) << step.at.count();
      if (step.report_at) {
        EXPECT_EQ(*decision.report_at, t0 + *step.report_at) << step.at.count();
      }
    }
  };
  run({{0ms, false, true, {}},
       {1ms, false, false, 10000ms},
       {2ms, true, true, {}},
       {5000ms, false, false, {}},
       {9999ms, true, true, {}},
       {9999ms, false, false, {}}});
  EXPECT_EQ(limit.take_dropped(), 3u);  // when the interval ends
  run({{10000ms, false, true, {}}, {10001ms, false, false, 20000ms}, {30000ms, false, true, {}}});
  EXPECT_EQ(limit.take_dropped(), 1u);
  EXPECT_EQ(limit.take_dropped(), 0u);
}

// Hand-offs and foreign links that no person started, whatever the frame, reach the browser once
// per interval; the rest are cancelled with nothing more, and counted in one Warn line when the
// interval ends. A person's clicks all go through.
TEST_F(GuardTest, LaunchesNoPersonAskedForAreLimitedAndCounted) {
  const shell::NavigationInfo clicked{shell::NavigationFrame::unknown, true};
  const std::vector<std::pair<std::string, shell::NavigationInfo>> navigations = {
      {start + "?n=1", unknown_frame}, {start + "?n=2", unknown_frame},
      {"https://example.com/a", top_frame}, {"https://example.com/clicked-1", clicked},
      {start + "?n=3", top_frame}, {"https://example.com/clicked-2", clicked},
      {"https://example.com/b", top_frame}};
  for (const auto& [url, info] : navigations)
    EXPECT_FALSE(fake().fire_navigation("main", parse(url), info)) << url;

  // Each interval is ten seconds: its Warn line comes when it ends. A loaded machine may let a
  // second launch through in a later interval, so the test waits for every launch to be either
  // opened or counted.
  const std::string prefix = "WARN event=browser_launches_dropped count=";
  std::size_t scripted = 0, clicks = 0, counted = 0;
  const bool settled = eventually(
      [&] {
        fake().drain();
        scripted = clicks = counted = 0;
        for (const auto& url : fake().opened_urls())
          (url.find("clicked") == std::string::npos ? scripted : clicks) += 1;
        for (const auto& line : log_.lines())
          if (line.starts_with(prefix)) counted += std::stoul(line.substr(prefix.size()));
        return clicks == 2 && scripted + counted == 5;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(settled) << testing::PrintToString(fake().opened_urls())
                       << testing::PrintToString(log_.lines());
  EXPECT_GE(scripted, 1u);
  EXPECT_GE(counted, 1u);
  // A dropped hand-off shows no panel and writes no hand-off line.
  const Lines lines = log_.lines();
  const Lines opened = fake().opened_urls();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO event=browser_handoff_queued"),
            std::count_if(opened.begin(), opened.end(),
                          [](const std::string& url) { return url.starts_with(start); }));
  EXPECT_EQ(static_cast<std::ptrdiff_t>(scripts("main").size()),
            std::count_if(opened.begin(), opened.end(),
                          [](const std::string& url) { return url.starts_with(start); }));
}

// Where the platform cannot tell a person's click, no launch is held back: a person's clicks
// must never be.
TEST_F(GuardTest, NothingIsLimitedWhereAPersonCannotBeTold) {
  const shell::NavigationInfo untold{shell::NavigationFrame::top, false, false};
  for (const char* url : {"https://example.com/1", "https://example.com/2", "https://example.com/3"})
    EXPECT_FALSE(fake().fire_navigation("main", parse(url), untold));
  EXPECT_TRUE(eventually([&] { return fake().opened_urls().size() == 3; }))
      << testing::PrintToString(fake().opened_urls());
}

// ---- the script and its literal

struct LiteralCase {
  const char* name;
  std::string text;
  std::optional<std::string> literal;
};

class ScriptLiteralTest : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(ScriptLiteralTest, EscapesWhatAScriptLiteralNeeds) {
  EXPECT_EQ(program::script_string_literal(GetParam().text), GetParam().literal);
}

INSTANTIATE_TEST_SUITE_P(
    Literals, ScriptLiteralTest,
    ::testing::Values(
        LiteralCase{"PlainUrl", "https://h/a?b=c", "\"https://h/a?b=c\""},
        LiteralCase{"QuotesAndBackslashes", "a\"b\\c'd", "\"a\\\"b\\\\c'd\""},
        LiteralCase{"LineTerminators", "a\nb\rc\u2028d\u2029e", "\"a\\nb\\rc\\u2028d\\u2029e\""},
        LiteralCase{"ControlCharacters", std::string("a\0b\x1f", 4), "\"a\\u0000b\\u001f\""},
        LiteralCase{"MarkupCharacters", "</script><!--&",
                    "\"\\u003c/script\\u003e\\u003c!--\\u0026\""},
        LiteralCase{"OtherUnicodeKept", "caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
        LiteralCase{"Empty", "", "\"\""}, LiteralCase{"InvalidUtf8", "a\xff", std::nullopt},
        LiteralCase{"TruncatedSequence", "a\xe2\x80", std::nullopt},
        LiteralCase{"EncodedSurrogate", "\xed\xa0\x80", std::nullopt},
        LiteralCase{"OverlongSlash", "\xc0\xaf", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HandoffScript, IsThePageFunctionCalledWithTheUrl) {
  const std::string url_text = start + "?next=\"x\"\u2028";
  const auto script = program::handoff_script(url_text);
  ASSERT_TRUE(script.has_value());
  EXPECT_TRUE(script->starts_with("(function (handoffUrl) {")) << script->substr(0, 40);
  EXPECT_TRUE(script->ends_with("})\n(" + *program::script_string_literal(url_text) + ");"));
  EXPECT_NE(script->find("\"" + hub + "/login?desktopWeb=1\""), std::string::npos);
  EXPECT_NE(script->find("}, 75000);"), std::string::npos);
  EXPECT_EQ(script->find("@HANDOFF_URL@"), std::string::npos);
  EXPECT_EQ(script->find("@HUB_ORIGIN@"), std::string::npos);
  EXPECT_EQ(program::handoff_script("a\xff"), std::nullopt);
}

}  // namespace
