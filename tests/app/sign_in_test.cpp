// Sign-in bound to a hand-off: the pending hand-off kept in the private data folder (its
// lifetime, one link per hand-off, a folder or a record that cannot be trusted), and the
// "Finish signing in?" panel that any other sign-in link waits behind, on the in-memory shell.
#include "program/sign_in.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <shell/fake/fake.hpp>
#include <shell/shell.hpp>
#include <vornix/build_settings.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "event_log.hpp"
#include "program/deep_links.hpp"
#include "program/navigation_guard.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using test_support::EventLog;
using test_support::eventually;
using test_support::TempDir;
using Lines = std::vector<std::string>;

const std::string hub = std::string(build::hub_origin);
// A fixed whole second keeps the record's text predictable: recorded at t0, the file holds exactly
// "1800000000\n".
const Clock::time_point t0 = Clock::time_point(std::chrono::seconds(1'800'000'000));

// lstat looks at the path itself, so a symlink would report its own mode instead of its target's.
// The 07777 mask keeps the set-id and sticky bits, so a comparison with 0700 or 0600 also fails
// when one of those is set.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- the pending hand-off

struct LifetimeCase {
  const char* name;
  // Added to t0 to get the time of the take; a negative value puts the take before the recorded
  // time.
  Clock::duration taken_after;
  bool pending;
};

class HandoffLifetime : public ::testing::TestWithParam<LifetimeCase> {};

// The limit is inclusive: an age of exactly 15 minutes still counts, one second more does not. The
// second take asks at t0 itself, where the age is zero, so a record left behind would make it
// succeed; only removal explains its false.
TEST_P(HandoffLifetime, OneLinkWithinFifteenMinutes) {
  const LifetimeCase& c = GetParam();
  TempDir dir("sign-in");
  const program::SignInHandoffs handoffs(dir / "data" / "app.id");
  ASSERT_TRUE(handoffs.record(t0));
  EXPECT_EQ(handoffs.take(t0 + c.taken_after), c.pending);
  // Taken or not, the record is gone: the next link finds none.
  EXPECT_FALSE(handoffs.take(t0));
  EXPECT_FALSE(fs::exists(handoffs.folder() / program::sign_in_record_name));
}

INSTANTIATE_TEST_SUITE_P(
    SignIn, HandoffLifetime,
    ::testing::Values(LifetimeCase{"AtOnce", 0s, true},
                      LifetimeCase{"FifteenMinutesOn", 15min, true},
                      LifetimeCase{"ASecondTooLate", 15min + 1s, false},
                      // The clock went back since the hand-off: its age is unknown.
                      LifetimeCase{"RecordedInTheFuture", -1s, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The parent folder "missing" does not exist beforehand, so record() has to create the whole path.
// The second hand-off is 20 minutes later, 1800000000 + 1200 = 1800001200. The final take at 30
// minutes is too late for the first time but only 10 minutes after the second, so it passes only
// if the later time replaced the earlier one.
TEST(Handoffs, RecordIsPrivateAndALaterHandoffReplacesIt) {
  TempDir dir("sign-in");
  const program::SignInHandoffs handoffs(dir / "missing" / "app.id");
  ASSERT_TRUE(handoffs.record(t0));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(handoffs.folder())));
  EXPECT_EQ(mode_of(handoffs.folder()), 0700u);
  const fs::path record = handoffs.folder() / program::sign_in_record_name;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record)));
  EXPECT_EQ(mode_of(record), 0600u);
  EXPECT_EQ(read(record), "1800000000\n");

  ASSERT_TRUE(handoffs.record(t0 + 20min));
  EXPECT_EQ(read(record), "1800001200\n");
  // A single entry means that replacing the record leaves no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(handoffs.folder()), fs::directory_iterator()), 1);
  EXPECT_TRUE(handoffs.take(t0 + 30min));
}

TEST(Handoffs, FolderOthersMayEnterIsNeitherWrittenNorBelieved) {
  TempDir dir("sign-in");
  const program::SignInHandoffs handoffs(dir / "app.id");
  ASSERT_TRUE(handoffs.record(t0));
  ::chmod(handoffs.folder().c_str(), 0755);
  EXPECT_FALSE(handoffs.take(t0));
  EXPECT_FALSE(handoffs.record(t0));

  // Nor a link standing for the folder.
  ::chmod(handoffs.folder().c_str(), 0700);
  fs::create_directory_symlink(handoffs.folder(), dir / "linked");
  const program::SignInHandoffs linked(dir / "linked");
  // The link's target is private again and holds a valid record, so the refusal can only come from
  // the folder being reached through a symlink.
  EXPECT_FALSE(linked.take(t0));
  EXPECT_FALSE(linked.record(t0));
  // Both refused takes left the record where it was, so it can still be taken once the folder's
  // mode is back to 0700.
  EXPECT_TRUE(handoffs.take(t0));
}

TEST(Handoffs, RecordThatIsNoTimeIsRemovedAndCountsAsNone) {
  TempDir dir("sign-in");
  const program::SignInHandoffs handoffs(dir / "app.id");
  ASSERT_TRUE(handoffs.record(t0));
  const fs::path record = handoffs.folder() / program::sign_in_record_name;
  // Several texts come close to a valid time. Read as a floating-point number, "18e8" would be
  // 1800000000, which is t0, and so would the text with a space after the digits if the parser
  // ignored it. The last has 23 digits and overflows 64 bits. Each take removes the file, so the
  // stream creates it anew for the next text.
  for (const std::string text :
       {"", "soon\n", "18e8\n", "-5\n", "1800000000 \n", "99999999999999999999999\n"}) {
    std::ofstream(record, std::ios::binary | std::ios::trunc) << text;
    EXPECT_FALSE(handoffs.take(t0)) << text;
    EXPECT_FALSE(fs::exists(record)) << text;
  }

  // A link in the record's place is not followed, and goes.
  const fs::path elsewhere = dir / "elsewhere";
  std::ofstream(elsewhere) << "1800000000\n";
  // The target holds a valid t0, so following the link would make the take succeed. The last take
  // in the loop has already removed the record; create_symlink would throw if the name were still
  // in use.
  fs::create_symlink(elsewhere, record);
  EXPECT_FALSE(handoffs.take(t0));
  EXPECT_FALSE(fs::exists(fs::symlink_status(record)));
  EXPECT_TRUE(fs::exists(elsewhere));
}

// ---- the panel

shell::Context two_windows() {
  shell::Context ctx;
  ctx.identifier = "app.vornix.hub.desktop.test";
  for (const char* label : {"main", "second"}) {
    shell::WindowConfig window;
    window.label = label;
    window.url = hub + "/desktop";
    // Windows start hidden, so a window found visible later was shown by the code under test.
    window.visible = false;
    ctx.windows.push_back(window);
  }
  return ctx;
}

// The prompt tests need both parts: the guard sees the navigations that answer the panel, and the
// page-load hook shows a held link's panel again on a new page.
shell::Builder program_parts() {
  shell::Builder builder;
  builder.plugin(program::navigation_guard());
  builder.on_page_load(program::show_pending_sign_in_prompt);
  return builder;
}

struct Answers {
  std::string continue_url;
  std::string cancel_url;
};

class Prompt : public ::testing::Test {
protected:
  Prompt() : session_(program_parts(), two_windows()) {
    fake().auto_commit = false;
    session_.app().manage<program::SignInHandoffs>(dir_ / "app.id");
  }

  shell::fake::FakeBackend& fake() { return session_.fake(); }
  // The lookup finds the store that the constructor put under the app's management, so a record
  // made through it is the one a delivered link consults.
  const program::SignInHandoffs& handoffs() {
    return session_.app().state<program::SignInHandoffs>();
  }
  Lines navigations() { return fake().window("main")->navigations; }
  Lines scripts() { return fake().window("main")->scripts; }

  static std::string link(const std::string& token) { return "zelhub://auth/sso?token=" + token; }
  static std::string completion(const std::string& token) {
    return hub + "/desktop/sso?token=" + token + "&returnTo=%2F";
  }

  // The parse result is dereferenced unchecked, so the text must be a valid URL.
  void deliver(const std::string& text) {
    program::handle_deep_links(session_.app(), {*url::Url::parse(text)});
  }

  // Runs main-thread work until `n` scripts have been evaluated in the main window.
  bool panels(std::size_t n) {
    // The count covers all scripts since the session began, not new ones: a test that waits for a
    // second panel asks for panels(2). Draining inside the poll matters because work posted from
    // another thread runs only when the queue is drained.
    return eventually([&] {
      fake().drain();
      return scripts().size() >= n;
    });
  }

  // Runs main-thread work until the main window has been asked to navigate `n` times.
  bool navigated(std::size_t n) {
    return eventually([&] {
      fake().drain();
      return navigations().size() >= n;
    });
  }

  // The two answers named in the latest panel.
  Answers answers() {
    // Call this only after panels() has succeeded, since back() needs at least one script.
    const std::string script = scripts().back();
    // The quotes lie outside the first group, so it captures the bare link, while the second group
    // holds the word that tells the two answers apart.
    const std::regex answer(R"re("(zelhub://auth/(continue|cancel)\?id=[0-9a-f]{32})")re");
    Answers found;
    for (std::sregex_iterator it(script.begin(), script.end(), answer), end; it != end; ++it) {
      ((*it)[2] == "continue" ? found.continue_url : found.cancel_url) = (*it)[1];
    }
    EXPECT_FALSE(found.continue_url.empty()) << script;
    // Both answers must carry the same id; the comparison runs from the "=" to the end of each
    // link.
    EXPECT_EQ(found.cancel_url.substr(found.cancel_url.find('=')),
              found.continue_url.substr(found.continue_url.find('=')));
    return found;
  }

  // Returns whether the navigation may load. An accepted answer gives false just like a refused
  // one, so tests tell them apart by what navigates afterwards.
  bool click(const std::string& answer, bool person = true, std::string_view view = "main") {
    return fake().fire_navigation(view, *url::Url::parse(answer), {.user_gesture = person});
  }

  // A stray dispatch task would have posted its work by now.
  void settle() {
    // Needed before checking that nothing happened, because polling can only show that something
    // did.
    std::this_thread::sleep_for(100ms);
    fake().drain();
  }

  // Members are destroyed in reverse order, so the session ends while its folder and the log still
  // exist.
  EventLog log_;
  TempDir dir_{"sign-in"};
  shell::fake::Session session_;
};

TEST_F(Prompt, PendingHandoffLetsItsFirstLinkThroughAndTheNextOneAsks) {
  // The real clock is used here because deliver() passes no time for the age to be measured
  // against.
  ASSERT_TRUE(handoffs().record(Clock::now()));
  deliver(link("first"));
  ASSERT_TRUE(navigated(1));
  EXPECT_EQ(navigations(), Lines{completion("first")});
  EXPECT_TRUE(scripts().empty());

  deliver(link("second"));
  ASSERT_TRUE(panels(1));
  settle();
  EXPECT_EQ(navigations(), Lines{completion("first")});
  // Two links were delivered but only one pair of lines appears: a link held behind the panel logs
  // nothing until it is continued.
  EXPECT_EQ(log_.lines(),
            (Lines{"INFO event=deep_link_queued", "INFO event=deep_link_navigation_dispatched"}));
}

TEST_F(Prompt, LinkWaitsForAPersonsContinue) {
  deliver(link("tok-EN.42"));
  ASSERT_TRUE(panels(1));
  const std::string panel = scripts().front();
  EXPECT_NE(panel.find("Finish signing in?"), std::string::npos);
  EXPECT_NE(panel.find("Continue in Vornix with the account you signed in to in your browser."),
            std::string::npos);
  EXPECT_EQ(panel.find("tok-EN.42"), std::string::npos);  // the token stays in the app
  const auto window = fake().window("main");
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(window->focused);
  const Answers a = answers();

  // Neither a script's navigation nor another web view answers for the person.
  EXPECT_FALSE(click(a.continue_url, false));
  // This click has a real gesture and the right link, so only the view it comes from can be the
  // reason it has no effect. The refused cancel below must not drop the link either, which the
  // later Continue proves.
  EXPECT_FALSE(click(a.continue_url, true, "second"));
  EXPECT_FALSE(click(a.cancel_url, true, "second"));
  settle();
  EXPECT_TRUE(navigations().empty());
  EXPECT_TRUE(log_.lines().empty());

  EXPECT_FALSE(click(a.continue_url));  // the answer itself never loads
  ASSERT_TRUE(navigated(1));
  EXPECT_EQ(navigations(), Lines{completion("tok-EN.42")});
  EXPECT_EQ(log_.lines(),
            (Lines{"INFO event=deep_link_queued", "INFO event=deep_link_navigation_dispatched"}));

  // Answered once: the same answer again, or a page that loads later, brings nothing back.
  EXPECT_FALSE(click(a.continue_url));
  fake().fire_page_load("main", shell::PageLoadPhase::finished);
  settle();
  EXPECT_EQ(navigations().size(), 1u);
  EXPECT_EQ(scripts().size(), 1u);
  EXPECT_EQ(log_.text().find("tok-EN.42"), std::string::npos);
}

TEST_F(Prompt, CancelDropsTheLink) {
  deliver(link("cancelled"));
  ASSERT_TRUE(panels(1));
  const Answers a = answers();
  // Unlike Continue, Cancel takes effect without a person's gesture: the genuine Continue that
  // follows finds nothing to open.
  EXPECT_FALSE(click(a.cancel_url, false));
  EXPECT_FALSE(click(a.continue_url));
  settle();
  EXPECT_TRUE(navigations().empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(Prompt, EveryLoadedPageShowsTheHeldLinksPanelUntilAnswered) {
  deliver(link("held"));
  ASSERT_TRUE(panels(1));
  // Neither the start of a load in the main window nor a finished load in the other one shows the
  // panel; only a finished main page does.
  fake().fire_page_load("main", shell::PageLoadPhase::started);
  fake().fire_page_load("second", shell::PageLoadPhase::finished);
  EXPECT_EQ(scripts().size(), 1u);
  fake().fire_page_load("main", shell::PageLoadPhase::finished);
  ASSERT_EQ(scripts().size(), 2u);
  // The repeated script is identical, so it names the same id and the held link keeps its answers.
  EXPECT_EQ(scripts()[1], scripts()[0]);
  EXPECT_TRUE(fake().window("second")->scripts.empty());
}

TEST_F(Prompt, NewerLinkTakesThePanelsPlace) {
  deliver(link("older"));
  ASSERT_TRUE(panels(1));
  const Answers older = answers();
  deliver(link("newer"));
  ASSERT_TRUE(panels(2));
  const Answers newer = answers();
  EXPECT_NE(newer.continue_url, older.continue_url);

  // An answer to the replaced panel is ignored even with a gesture, and it does not use up the
  // newer link, which still opens below.
  EXPECT_FALSE(click(older.continue_url));
  settle();
  EXPECT_TRUE(navigations().empty());
  EXPECT_FALSE(click(newer.continue_url));
  ASSERT_TRUE(navigated(1));
  EXPECT_EQ(navigations(), Lines{completion("newer")});
}

TEST_F(Prompt, ExpiredHandoffAsks) {
  // Sixteen minutes is one past the limit. The record is removed even though it did not let the
  // link through.
  ASSERT_TRUE(handoffs().record(Clock::now() - 16min));
  deliver(link("late"));
  ASSERT_TRUE(panels(1));
  settle();
  EXPECT_TRUE(navigations().empty());
  EXPECT_FALSE(fs::exists(handoffs().folder() / program::sign_in_record_name));
}

}  // namespace
