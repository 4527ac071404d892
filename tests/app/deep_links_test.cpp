/*
 * Feeds links to handle_deep_links on an in-memory shell and checks what reaches the window and
 * the log. Each accepted link posts a main-thread step, which waits until the test runs it: a test
 * first waits for the expected number of steps, then drains them and compares requests and log
 * lines. A sign-in link goes through at once if a hand-off was recorded beforehand. The later
 * fixtures reuse the first, either making one shell operation fail or giving the window another
 * label.
 */
#include "program/deep_links.hpp"

#include <shell/fake/fake.hpp>
#include <shell/shell.hpp>
#include <vornix/build_settings.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "event_log.hpp"
#include "program/sign_in.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using shell::fake::Op;
using shell::fake::Session;
using test_support::EventLog;
using test_support::eventually;
using Lines = std::vector<std::string>;

const std::string hub = std::string(build::hub_origin);
const std::string token = "tok-EN.secret_42";
const std::string scope(64, 'a');

// The window starts hidden, so a visible flag later on proves that the dispatch asked to show it.
shell::Context with_window(const char* label) {
  shell::Context ctx;
  ctx.identifier = "app.vornix.hub.desktop.test";
  shell::WindowConfig window;
  window.label = label;
  window.url = hub + "/desktop";
  window.visible = false;
  ctx.windows.push_back(window);
  return ctx;
}

// Links the dispatcher must turn down still have to parse here; a text that does not fails the
// test and is left out.
std::vector<url::Url> parse_all(const Lines& texts) {
  std::vector<url::Url> out;
  for (const auto& t : texts) {
    auto parsed = url::Url::parse(t);
    EXPECT_TRUE(parsed.has_value()) << t;
    if (parsed) out.push_back(*parsed);
  }
  return out;
}

Lines sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

class DeepLinksTest : public ::testing::Test {
protected:
  explicit DeepLinksTest(const char* window = "main")
      : session_(shell::Builder(), with_window(window)) {
    fake().auto_commit = false;
  }

  shell::fake::FakeBackend& fake() { return session_.fake(); }
  shell::App app() { return session_.app(); }

  // Window requests made after the start-up ones.
  Lines window_requests() {
    Lines out;
    for (const auto& r : fake().requests()) {
      if (r.starts_with("navigate ") || r.starts_with("show ") || r.starts_with("unminimize ") ||
          r.starts_with("focus ")) {
        out.push_back(r);
      }
    }
    return out;
  }

  // The browser's return from a desktop sign-in begun in the app: the next sign-in link goes
  // through at once.
  void pending_handoff() {
    // Must run before handle_deep_links: without a recorded hand-off a sign-in link is not queued
    // for navigation, as the last test here shows.
    app().manage<program::SignInHandoffs>(data_ / "app.id");
    ASSERT_TRUE(app().state<program::SignInHandoffs>().record(std::chrono::system_clock::now()));
  }

  // Waits for `tasks` dispatch tasks to post their main-thread steps, then runs them.
  void run_dispatches(std::size_t tasks) {
    // With 0 tasks this holds at once, and the pause below is all that gives an unwanted task time
    // to appear.
    EXPECT_TRUE(eventually([&] { return fake().pending() >= tasks; }))
        << "only " << fake().pending() << " of " << tasks << " dispatches were posted";
    std::this_thread::sleep_for(50ms);  // a surplus task would show itself here
    fake().drain();
  }

  // Declared before the session so that its offset is taken first. Destruction runs in reverse, so
  // the session ends before the folder object that its hand-off state uses.
  EventLog log_;
  test_support::TempDir data_{"deep-links"};
  Session session_;
};

TEST_F(DeepLinksTest, BurstDispatchesExactlyTheValidLinks) {
  const Lines links = {
      "zelhub://auth/sso?token=" + token + "&returnTo=/acme/chat",
      "hub://open:8080?path=/acme/chat",  // a port
      "hub://activity?event=chat:general&scope=" + scope + "&slug=acme",
      "zelhub://AUTH/sso?token=" + token,  // host compared as written
      "hub://open/?path=/acme/tickets/T-7",
      "zelhub://auth/sso?returnTo=/acme",  // no token
      "hub://open?path=/api/chat",         // reserved first segment
      "https://hub.vornix.test/desktop",   // not a deep link at all
  };
  pending_handoff();
  program::handle_deep_links(app(), parse_all(links));
  run_dispatches(3);

  // Targets are rebuilt, not copied: returnTo and event come out percent-encoded, and the activity
  // parameters take the order slug, scope, event.
  const Lines targets = {
      hub + "/desktop/sso?token=" + token + "&returnTo=%2Facme%2Fchat",
      hub + "/desktop/activate?slug=acme&scope=" + scope + "&event=chat%3Ageneral",
      hub + "/acme/tickets/T-7",
  };
  // The order in which the three tasks post is not fixed, so both sides are sorted.
  EXPECT_EQ(sorted(fake().window("main")->navigations), sorted(targets));
  const Lines lines = log_.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO event=deep_link_queued"), 3);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO event=deep_link_navigation_dispatched"),
            3);
  // Three accepted links give two lines each, 3 x 2 = 6, so the five refused ones leave no line.
  EXPECT_EQ(lines.size(), 6u);
  const auto window = fake().window("main");
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(window->focused);
  EXPECT_EQ(log_.text().find(token), std::string::npos);
  EXPECT_EQ(log_.text().find("://"), std::string::npos);
}

TEST_F(DeepLinksTest, EachLinkNavigatesThenShowsUnminimizesAndFocuses) {
  pending_handoff();
  program::handle_deep_links(app(), parse_all({"zelhub://auth/sso?token=" + token}));
  run_dispatches(1);
  EXPECT_EQ(window_requests(),
            (Lines{"navigate main " + hub + "/desktop/sso?token=" + token + "&returnTo=%2F",
                   "show main", "unminimize main", "focus main"}));
  EXPECT_EQ(log_.lines(),
            (Lines{"INFO event=deep_link_queued", "INFO event=deep_link_navigation_dispatched"}));
}

TEST_F(DeepLinksTest, NoLinksNoTasks) {
  program::handle_deep_links(app(), {});
  run_dispatches(0);
  EXPECT_EQ(window_requests(), Lines{});
  EXPECT_EQ(log_.lines(), Lines{});
}

// ---- failures on the way to the window

struct DispatchFailure {
  const char* name;
  Op failing;
  Lines requests;  // window requests made, in order ("<T>" for the target)
  Lines log;
};

class DeepLinkFailureTest : public DeepLinksTest,
                            public ::testing::WithParamInterface<DispatchFailure> {};

TEST_P(DeepLinkFailureTest, StopsAndLogs) {
  const DispatchFailure& c = GetParam();
  // The failure text carries a marker word, and the last check looks for it, so copying the
  // shell's error into the log fails the test.
  fake().fail(c.failing, "refused " + token);
  // The encoded %3F and %3D are decoded, so the target has the path /acme/chat and the query
  // thread=T1. An open link needs no hand-off.
  program::handle_deep_links(app(), parse_all({"hub://open?path=/acme/chat%3Fthread%3DT1"}));
  // When posting fails nothing becomes pending, so run_dispatches would wait out its full limit;
  // the error line is the sign to wait for instead.
  if (c.failing == Op::post) {
    ASSERT_TRUE(log_.wait_for("ERROR event=deep_link_dispatch_failed"));
  } else {
    run_dispatches(1);
  }

  Lines expected;
  // The entry "navigate" is short for the whole request with its target; the rest are compared as
  // written.
  for (const auto& r : c.requests) {
    expected.push_back(r == "navigate" ? "navigate main " + hub + "/acme/chat?thread=T1" : r);
  }
  EXPECT_EQ(window_requests(), expected);
  EXPECT_EQ(log_.lines(), c.log);
  EXPECT_EQ(log_.text().find("refused"), std::string::npos);
}

// A refused window request is itself recorded, so each list ends with it and nothing may follow. A
// refused show, unminimize or focus comes after a navigation already logged as dispatched, hence
// the warning as a third line.
INSTANTIATE_TEST_SUITE_P(
    Failures, DeepLinkFailureTest,
    ::testing::Values(
        DispatchFailure{"MainThreadUnreachable",
                        Op::post,
                        {},
                        {"INFO event=deep_link_queued", "ERROR event=deep_link_dispatch_failed"}},
        DispatchFailure{"NavigateRefusedLeavesWindowAlone",
                        Op::navigate,
                        {"navigate"},
                        {"INFO event=deep_link_queued", "ERROR event=deep_link_navigation_failed"}},
        DispatchFailure{
            "ShowRefusedStopsActivation",
            Op::show,
            {"navigate", "show main"},
            {"INFO event=deep_link_queued", "INFO event=deep_link_navigation_dispatched",
             "WARN event=deep_link_window_activation_failed"}},
        DispatchFailure{
            "UnminimizeRefusedSkipsFocus",
            Op::unminimize,
            {"navigate", "show main", "unminimize main"},
            {"INFO event=deep_link_queued", "INFO event=deep_link_navigation_dispatched",
             "WARN event=deep_link_window_activation_failed"}},
        DispatchFailure{
            "FocusRefused",
            Op::focus,
            {"navigate", "show main", "unminimize main", "focus main"},
            {"INFO event=deep_link_queued", "INFO event=deep_link_navigation_dispatched",
             "WARN event=deep_link_window_activation_failed"}}),
    [](const auto& info) { return std::string(info.param.name); });

class NoMainWindowTest : public DeepLinksTest {
protected:
  NoMainWindowTest() : DeepLinksTest("other") {}
};

TEST_F(NoMainWindowTest, LinkIsQueuedThenLost) {
  pending_handoff();
  program::handle_deep_links(app(), parse_all({"zelhub://auth/sso?token=" + token}));
  run_dispatches(1);
  EXPECT_EQ(window_requests(), Lines{});
  EXPECT_EQ(log_.lines(),
            (Lines{"INFO event=deep_link_queued", "ERROR event=deep_link_main_window_missing"}));
}

// Unlike the test above there is no queued line, yet one main-thread step is still posted and
// finds no main window.
TEST_F(NoMainWindowTest, SignInLinkWithoutHandoffHasNoPanelToWaitIn) {
  program::handle_deep_links(app(), parse_all({"zelhub://auth/sso?token=" + token}));
  run_dispatches(1);
  EXPECT_EQ(window_requests(), Lines{});
  EXPECT_TRUE(fake().window("other")->scripts.empty());
  EXPECT_EQ(log_.lines(), Lines{"ERROR event=deep_link_main_window_missing"});
}

}  // namespace
