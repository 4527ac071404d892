// The program against the in-memory shell: start-up order, tray and window handlers, the
// watchdog and the log file. Each case runs the application once; the logging service can be
// installed once per process, so CTest runs every case in its own process.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <shell/detail/launch.hpp>
#include <shell/fake/fake.hpp>
#include <shell/log.hpp>
#include <shell/logging.hpp>
#include <shell/services.hpp>
#include <vornix/build_settings.hpp>

#include "desktop/connection.hpp"
#include "desktop/tray.hpp"
#include "program/app.hpp"
#include "program/context.hpp"

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using shell::fake::Op;
using shell::fake::Session;

// Watchdogs armed by the program block here until the test releases their generation (or the
// test ends). A watchdog run directly on a thread marked `immediate` does not wait at all.
class Sleeper {
public:
  // Never destroyed: a watchdog thread released at the end of the last test may still be on its
  // way out of the hook while the process's exit handlers run.
  static Sleeper& instance() {
    static auto* sleeper = new Sleeper;
    return *sleeper;
  }
  // The flag belongs to the calling thread, so a test can run one watchdog straight through while
  // the watchdog threads the program started itself stay blocked in the same hook.
  static thread_local bool immediate;

  void install() {
    // The hook runs on whichever thread calls the watchdog's sleep. It captures this object by
    // pointer, which works because the instance outlives every test.
    desktop::set_watchdog_sleep([this](std::uint64_t generation, std::chrono::seconds delay) {
      std::unique_lock lock(mutex_);
      // The call is recorded before the immediate check and before the wait, so wait_started() can
      // report a watchdog that is still blocked here.
      calls_.emplace_back(generation, delay);
      cv_.notify_all();
      if (immediate) return;
      // The predicate is tested before the first wait, so a generation released before its
      // watchdog gets here passes straight through. Releases are not removed again, so a later
      // sleep with the same generation does not block either.
      cv_.wait(lock, [&] { return released_.contains(generation) || shutdown_; });
    });
  }
  void release(std::uint64_t generation) {
    const std::lock_guard lock(mutex_);
    released_.insert(generation);
    cv_.notify_all();
  }
  void release_all() {
    const std::lock_guard lock(mutex_);
    // Nothing sets this back to false, so once a test has torn down, no watchdog in this process
    // blocks in the hook any more. That fits one application run per process.
    shutdown_ = true;
    cv_.notify_all();
  }
  // Waits until the watchdog of `generation` has started sleeping; returns its delay.
  std::optional<std::chrono::seconds> wait_started(std::uint64_t generation) {
    std::unique_lock lock(mutex_);
    std::optional<std::chrono::seconds> delay;
    // The scan does not stop at the first match, so if a generation slept more than once the
    // latest delay is returned. After 60 seconds without a match the result is empty instead of a
    // hang.
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& [g, d] : calls_) {
        if (g == generation) delay = d;
      }
      return delay.has_value();
    });
    return delay;
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::uint64_t, std::chrono::seconds>> calls_;
  std::set<std::uint64_t> released_;
  bool shutdown_ = false;
};

thread_local bool Sleeper::immediate = false;

using test_support::TempDir;

shell::Context test_context() {
  auto context = program::build_context();
  // A context that cannot be built is thrown as an exception, which GoogleTest reports as a
  // failure of the running test with the error text.
  if (!context) throw std::runtime_error(context.error());
  return std::move(*context);
}

// What the setup step's seams saw when they ran.
struct Observed {
  int notification_setups = 0;
  bool app_start_logged_before_notifications = false;
  bool tray_before_notifications = false;
  bool connection_state_before_notifications = false;
  std::vector<std::vector<std::string>> deep_link_calls;
  bool tray_before_deep_links = false;
  // Stays 0 unless the deep link handler ran while the connection state existed, so a value of 1
  // proves both that and a single arming before the links.
  std::uint64_t generation_at_deep_links = 0;
};

// Runs the assembled program in a fake session, with its state, config and runtime directories
// inside one temporary directory. SetUp() must come before start(), because the environment and
// the watchdog hook have to be in place when the program's setup step runs. The handlers write
// what they see into observed_, and the tests compare that with the fake's requests and the log
// file.
class Program : public testing::Test {
protected:
  void SetUp() override {
    // A skip here leaves out the test body, but TearDown() still runs. It copes with that, since
    // session_ is then null and resetting it does nothing.
    if (shell::logging::installed())
      GTEST_SKIP() << "one application run per process: run through CTest";
    ::setenv("XDG_STATE_HOME", (dir_.path() / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    ::chmod(dir_.path().c_str(), 0700);
    // Has to precede start(), because the setup step arms the first watchdog and would otherwise
    // use the real sleep.
    Sleeper::instance().install();
  }
  void TearDown() override {
    // The session ends before the blocked watchdogs are let go, so those still waiting wake up to
    // an application that is gone and cannot act on a live window during teardown.
    session_.reset();
    Sleeper::instance().release_all();
  }

  // Each handler takes its snapshot at the moment it is called, which is how the tests tell the
  // order of the setup steps. The lambdas capture the fixture, so it must outlive the session that
  // holds them.
  program::Handlers observing_handlers() {
    program::Handlers handlers;
    handlers.notification_setup =
        [this](const shell::App& app) -> std::expected<void, std::string> {
      ++observed_.notification_setups;
      // Reads the log file from disk in the middle of setup, so this is true only if the start
      // line has already been written out by then, not merely queued.
      observed_.app_start_logged_before_notifications =
          log_text().find("event=app_start") != std::string::npos;
      observed_.tray_before_notifications = app.tray_by_id("hub").has_value();
      observed_.connection_state_before_notifications =
          app.try_state<desktop::ConnectionState>() != nullptr;
      return {};
    };
    handlers.deep_links = [this](const shell::App& app, const std::vector<url::Url>& urls) {
      std::vector<std::string> hrefs;
      for (const auto& u : urls) hrefs.push_back(u.href());
      observed_.deep_link_calls.push_back(std::move(hrefs));
      observed_.tray_before_deep_links = app.tray_by_id("hub").has_value();
      // The state may not exist yet, depending on how far setup has come, so it is looked up with
      // the variant that can yield null.
      if (auto* state = app.try_state<desktop::ConnectionState>()) {
        observed_.generation_at_deep_links = state->generation.load();
      }
    };
    return handlers;
  }

  // Setup has run by the time the session is constructed, so tests read observed_, the requests
  // and the log right after this call. The arguments take the place of the command line and may
  // hold start-up links.
  void start(std::vector<std::string> args = {}) {
    session_ = std::make_unique<Session>(program::assemble(std::move(args), observing_handlers()),
                                         test_context());
  }

  // Has to match the XDG_STATE_HOME value that SetUp() exports. A change to one without the other
  // makes every log check read a file that does not exist.
  fs::path log_path() const {
    return dir_.path() / "state" / std::string(build::identifier) / "logs" / "desktop.log";
  }
  std::string log_text() const {
    // If the file does not exist the stream fails to open and the result is an empty string, so a
    // missing log shows up as failed comparisons and not as an exception.
    std::ifstream in(log_path(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Cuts each log line down to its message and drops the time, target and level. Tests that care
  // about the level therefore search log_text() instead. A line logged under a longer target such
  // as zel_hub_desktop::desktop does not contain the prefix and counts as a failure here.
  std::vector<std::string> log_messages() const {
    std::vector<std::string> messages;
    std::istringstream in(log_text());
    std::string line;
    while (std::getline(in, line)) {
      const std::string prefix = "][zel_hub_desktop][";
      const std::size_t at = line.find(prefix);
      EXPECT_NE(at, std::string::npos) << line;
      // The check above records a failure but does not stop the loop, so the line is skipped
      // before its missing position is used in arithmetic.
      if (at == std::string::npos) continue;
      // The search for a bracket followed by a space starts at the target, where the brackets are
      // joined without spaces until the level closes. For a line ending in
      // "][zel_hub_desktop][INFO] event=app_start version=0.1.7" it finds the bracket after INFO,
      // and adding 2 lands on "event".
      messages.push_back(line.substr(line.find("] ", at) + 2));
    }
    return messages;
  }

  shell::fake::FakeBackend& fake() { return session_->fake(); }
  shell::App app() { return session_->app(); }

  TempDir dir_;
  Observed observed_;
  // Declared last and so destroyed first, while the observations and the directory its handlers
  // use still exist.
  std::unique_ptr<Session> session_;
};

TEST_F(Program, SetupRunsItsStepsInOrder) {
  start({"zelhub://auth/sso?token=abc"});
  ASSERT_TRUE(session_->launched().has_value()) << session_->launched().error();
  EXPECT_FALSE(session_->exit_status().has_value());

  EXPECT_EQ(observed_.notification_setups, 1);
  // Together with the two checks below this places the notification step after the log line but
  // before both the connection state and the tray.
  EXPECT_TRUE(observed_.app_start_logged_before_notifications);
  EXPECT_FALSE(observed_.tray_before_notifications);
  EXPECT_FALSE(observed_.connection_state_before_notifications);

  // The first watchdog is armed before the tray, the tray exists before the start-up links.
  EXPECT_TRUE(observed_.tray_before_deep_links);
  // Exactly 1 means that one watchdog had been armed when the links were delivered, neither none
  // nor two.
  EXPECT_EQ(observed_.generation_at_deep_links, 1u);
  EXPECT_EQ(observed_.deep_link_calls,
            (std::vector<std::vector<std::string>>{{"zelhub://auth/sso?token=abc"}}));

  const std::vector<std::string> requests = fake().requests();
  const auto window = std::find(requests.begin(), requests.end(), "create_window main");
  const auto tray = std::find(requests.begin(), requests.end(), "create_tray hub");
  ASSERT_NE(window, requests.end());
  // Both iterators point into the same vector, so the comparison is between positions: the window
  // was requested earlier than the tray.
  EXPECT_LT(window, tray);

  EXPECT_EQ(log_messages(), std::vector<std::string>{"event=app_start version=0.1.7"});
  EXPECT_TRUE(log_text().starts_with("[")) << log_text();
  // The level and the final line break are checked in the raw text, because log_messages() strips
  // them.
  EXPECT_NE(log_text().find("][zel_hub_desktop][INFO] event=app_start version=0.1.7\n"),
            std::string::npos);
  // The watchdog sleeps on its own thread and may not have reached the hook yet, so this waits for
  // it before comparing the delay it asked for.
  EXPECT_EQ(Sleeper::instance().wait_started(1), desktop::connection_timeout());
}

TEST_F(Program, WithoutStartUpLinksTheHandlerIsNotCalledButLaterLinksArrive) {
  start();
  ASSERT_TRUE(session_->launched().has_value());
  EXPECT_TRUE(observed_.deep_link_calls.empty());

  // Three strings are announced and one comes through: the https address and the bare flag are not
  // deep links of the program. The percent-encoded path must arrive unchanged.
  app().state<shell::DeepLinks>().announce(
      app(), {"hub://open?path=%2Fx", "https://elsewhere.example/", "--flag"});
  fake().drain();
  EXPECT_EQ(observed_.deep_link_calls,
            (std::vector<std::vector<std::string>>{{"hub://open?path=%2Fx"}}));
}

TEST_F(Program, TrayIconAndMenu) {
  start();
  const auto tray = fake().tray("hub");
  // Stops the test when there is no tray, since everything below reads through the optional.
  ASSERT_TRUE(tray.has_value());
  const shell::TrayIconSpec& spec = tray->spec;
  EXPECT_EQ(spec.id, "hub");
  EXPECT_EQ(spec.tooltip, "Vornix");
  EXPECT_FALSE(spec.title.has_value());
  EXPECT_FALSE(spec.icon_as_template);
  EXPECT_TRUE(spec.menu_on_left_click);
  ASSERT_TRUE(spec.icon.has_value());
  // The pixel data is compared, not just the presence of an icon, so the tray must show the same
  // image as the program's windows.
  EXPECT_EQ(spec.icon->rgba, app().context().default_window_icon->rgba);
  ASSERT_EQ(spec.menu.items.size(), 2u);
  EXPECT_EQ(spec.menu.items[0].id, "open");
  EXPECT_EQ(spec.menu.items[0].label, "Open Vornix");
  EXPECT_EQ(spec.menu.items[1].id, "quit");
  EXPECT_EQ(spec.menu.items[1].label, "Quit Vornix");
  for (const auto& item : spec.menu.items) {
    EXPECT_TRUE(item.enabled);
    EXPECT_FALSE(item.accelerator.has_value());
  }
}

// Builds its own session instead of using the fixture, because the icon has to be taken out of the
// context before the session receives it. The builder runs just the desktop setup, without the
// rest of the program.
TEST(TrayWithoutIcon, IsCreatedWithTooltipAndMenu) {
  if (shell::logging::installed()) GTEST_SKIP();
  TempDir dir;
  ::setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  shell::Context context = test_context();
  context.default_window_icon.reset();
  shell::Builder builder;
  builder.setup([](shell::App& app) { return desktop::setup(app); });
  Session session(std::move(builder), std::move(context));
  const auto tray = session.fake().tray("hub");
  ASSERT_TRUE(tray.has_value());
  EXPECT_FALSE(tray->spec.icon.has_value());
  EXPECT_EQ(tray->spec.tooltip, "Vornix");
  EXPECT_EQ(tray->spec.menu.items.size(), 2u);
}

struct MenuCase {
  const char* name;
  const char* id;
  std::vector<std::string> window_requests;  // made on the main window, in order
  // Empty means that the application is still running after the click, which is different from
  // having ended with status 0.
  std::optional<int> exit_status;
  // Without this GoogleTest would print the case as raw bytes when a test fails.
  friend void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.name; }
};

class TrayMenu : public Program, public testing::WithParamInterface<MenuCase> {};

TEST_P(TrayMenu, ActsOnExactIdentifiersOnly) {
  start();
  // Start-up makes requests of its own, so their number is noted and only what follows the click
  // is compared.
  const std::size_t before = fake().requests().size();
  fake().fire_menu_event("hub", GetParam().id);
  fake().drain();
  const std::vector<std::string> all = fake().requests();
  std::vector<std::string> after(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  // Ending the program is judged by the exit status, so its request is removed from the list. For
  // the Quit case this leaves an empty list, as for the ignored identifiers, and status 0 is what
  // sets it apart.
  std::erase(after, "quit");
  EXPECT_EQ(after, GetParam().window_requests);
  EXPECT_EQ(session_->exit_status(), GetParam().exit_status);
}

// Besides the two real items the values are near misses: other capitals, a longer word, a trailing
// space and an empty string. A comparison by prefix, or one that ignores case or trims, would make
// at least one of them act.
INSTANTIATE_TEST_SUITE_P(
    Items, TrayMenu,
    testing::Values(
        MenuCase{"Open", "open", {"show main", "unminimize main", "focus main"}, std::nullopt},
        MenuCase{"Quit", "quit", {}, 0}, MenuCase{"OpenCapitalised", "Open", {}, std::nullopt},
        MenuCase{"OpenPrefix", "open2", {}, std::nullopt},
        MenuCase{"QuitWithSpace", "quit ", {}, std::nullopt},
        MenuCase{"Empty", "", {}, std::nullopt}),
    [](const testing::TestParamInfo<MenuCase>& info) { return info.param.name; });

TEST_F(Program, OpenMakesEveryRequestEvenWhenOneFails) {
  start();
  // Two of the three requests are made to fail. The fake still records a failing request, so the
  // full list below proves that the handler went on to the focus request.
  fake().fail(Op::show);
  fake().fail(Op::unminimize);
  const std::size_t before = fake().requests().size();
  fake().fire_menu_event("hub", "open");
  const std::vector<std::string> all = fake().requests();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
  EXPECT_FALSE(session_->exit_status().has_value());
}

TEST_F(Program, ClosingTheMainWindowEndsWithStatusZero) {
  start();
  // Three events that must not end the program, the last of them a mere request to close. Only the
  // actual closing below may set the status.
  fake().fire_window_event("main", shell::WindowEventKind::resized);
  fake().fire_window_event("main", shell::WindowEventKind::focused);
  fake().fire_window_event("main", shell::WindowEventKind::close_requested);
  EXPECT_FALSE(session_->exit_status().has_value());
  fake().user_close("main");
  fake().drain();
  EXPECT_EQ(session_->exit_status(), 0);
}

TEST_F(Program, TrayFailureFailsStartUpBeforeDeepLinks) {
  // Driven step by step so that the tray can fail before the setup step runs.
  auto backend = std::make_shared<shell::fake::FakeBackend>();
  // The failure has to be planted before setup runs, and a Session would already have run it in
  // its constructor. That is why launch, start and finish are called one by one here.
  backend->fail(Op::create_tray, "no tray host");
  shell::Builder builder = program::assemble({"hub://open?path=%2F"}, observing_handlers());
  auto launched = shell::detail::launch(builder, test_context(), backend);
  ASSERT_TRUE(launched.has_value()) << launched.error();
  ASSERT_FALSE(launched->ended_with.has_value());
  // The capture spans the start call alone, so the text examined below is what the failed setup
  // reported.
  testing::internal::CaptureStderr();
  shell::detail::start(launched->app);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to setup app: "), std::string::npos) << err;
  EXPECT_NE(err.find("no tray host"), std::string::npos) << err;
  // The setup error surfaces as a requested exit status and a message on standard error. It does
  // not come back as a failed launch, which is why the launch itself was asserted to succeed.
  EXPECT_EQ(shell::detail::requested_exit_status(launched->app), 101);
  // A link was passed on the command line, so an empty list shows that the tray failure stopped
  // setup before the links were handed on.
  EXPECT_TRUE(observed_.deep_link_calls.empty());
  // The first watchdog was armed before the tray was attempted.
  auto* state = launched->app.try_state<desktop::ConnectionState>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->generation.load(), 1u);
  // No Session owns this application, so the test has to finish it itself. TearDown() finds
  // session_ null.
  shell::detail::finish(launched->app);
}

TEST_F(Program, AStartWithoutTheWebSandboxSaysSoAfterTheStartLine) {
  auto backend = std::make_shared<shell::fake::FakeBackend>();
  // Set before the launch, since the program looks at it while starting and logs the result right
  // after the start line.
  backend->sandboxed = false;
  shell::Builder builder = program::assemble({}, observing_handlers());
  auto launched = shell::detail::launch(builder, test_context(), backend);
  ASSERT_TRUE(launched.has_value()) << launched.error();
  shell::detail::start(launched->app);
  // The comparison covers the whole log, so the warning must appear once, after the start line,
  // with nothing else around it.
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"event=app_start version=0.1.7",
                                                      "event=web_sandbox_unavailable"}));
  EXPECT_NE(log_text().find("][zel_hub_desktop][WARN] event=web_sandbox_unavailable\n"),
            std::string::npos)
      << log_text();
  shell::detail::finish(launched->app);
}

TEST_F(Program, AStartWithoutDesktopServicesOrWithDamagedDataSaysSoAfterTheStartLine) {
  auto backend = std::make_shared<shell::fake::FakeBackend>();
  backend->desktop_services = false;
  // Each name gets its own log line, in the order given here.
  backend->set_aside = {"cookies", "local_storage"};
  shell::Builder builder = program::assemble({}, observing_handlers());
  auto launched = shell::detail::launch(builder, test_context(), backend);
  ASSERT_TRUE(launched.has_value()) << launched.error();
  shell::detail::start(launched->app);
  // The start went on: the tray and the start-up links came after.
  EXPECT_FALSE(shell::detail::requested_exit_status(launched->app).has_value());
  // Both conditions are reported in one start, the missing services ahead of the stores. Neither
  // may suppress the other.
  EXPECT_EQ(log_messages(),
            (std::vector<std::string>{"event=app_start version=0.1.7",
                                      "event=desktop_services_unavailable",
                                      "event=website_data_set_aside store=cookies",
                                      "event=website_data_set_aside store=local_storage"}));
  EXPECT_NE(log_text().find("][zel_hub_desktop][WARN] event=desktop_services_unavailable\n"),
            std::string::npos)
      << log_text();
  shell::detail::finish(launched->app);
}

TEST_F(Program, AQuitSignalEndsTheAppWithStatusZeroAndTheLogSaysWhy) {
  start();
  fake().fire_quit_signal("SIGTERM");
  fake().fire_quit_signal("SIGINT");  // while it ends: nothing more
  fake().drain();
  EXPECT_EQ(session_->exit_status(), 0);
  const auto messages = log_messages();
  ASSERT_FALSE(messages.empty());
  // Checking the last message also shows that nothing was logged after the first signal, so the
  // second one left no trace.
  EXPECT_EQ(messages.back(), "event=app_quit_signal signal=SIGTERM");
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "event=app_quit_signal signal=SIGINT"), 0);
}

struct WatchdogCase {
  const char* name;
  std::optional<const char*> committed;  // nullopt: the URL cannot be read
  bool ready;
  // Rearming raises the generation to 2, while the test still wakes the watchdog of generation 1.
  bool rearmed;  // a newer arm happened before the wake-up
  bool navigates;
  friend void PrintTo(const WatchdogCase& c, std::ostream* os) { *os << c.name; }
};

class Watchdog : public Program, public testing::WithParamInterface<WatchdogCase> {};

// Calls the watchdog of generation 1 directly instead of waiting for the one armed at start-up.
// That one stays blocked in the sleep hook, so any navigation seen here comes from the direct
// call.
TEST_P(Watchdog, ActsOnlyForTheLatestUnreadyArmOnTheHubOrigin) {
  start();
  const WatchdogCase& c = GetParam();
  auto& state = app().state<desktop::ConnectionState>();
  ASSERT_EQ(state.generation.load(), 1u);
  if (c.committed) {
    std::string text = *c.committed;  // "HUB" stands for the hub host
    if (const auto at = text.find("HUB"); at != std::string::npos)
      text.replace(at, 3, build::hub_host);
    fake().set_committed_url("main", url::Url::parse(text));
  } else {
    fake().fail(Op::url);
  }
  // Ready is set before the rearm on purpose. Arming clears it again, so in the ReadyThenRearmed
  // case nothing but the outdated generation keeps the watchdog from acting.
  if (c.ready) desktop::mark_ready(app());
  if (c.rearmed) {
    desktop::arm_connection_timeout(app());
    EXPECT_EQ(state.generation.load(), 2u);
    EXPECT_FALSE(state.ready.load());
  }
  std::thread watchdog([a = app()] {
    // Set inside the thread because the flag is thread-local. Setting it in the test's own thread
    // would leave this watchdog blocked in the hook, and the join below would not return.
    Sleeper::immediate = true;
    desktop::run_watchdog(a.weak(), 1);
  });
  // Joining before draining makes sure that whatever the watchdog posted is already queued when
  // the fake runs its queue.
  watchdog.join();
  fake().drain();
  const auto window = fake().window("main");
  ASSERT_TRUE(window.has_value());
  if (c.navigates) {
    // The whole list is compared, so showing the offline page twice would fail as well.
    EXPECT_EQ(window->navigations, std::vector<std::string>{std::string(build::offline_page_url)});
  } else {
    EXPECT_TRUE(window->navigations.empty());
  }
}

// The page counts as the hub's by scheme, host and port together. Port 443 written out is the
// https default and still matches, whereas port 8443, plain http and a subdomain do not. Path,
// query and fragment play no part.
INSTANTIATE_TEST_SUITE_P(
    WakeUps, Watchdog,
    testing::Values(
        WatchdogCase{"HubPageNotReady", "https://HUB/desktop", false, false, true},
        WatchdogCase{"HubPageOtherPath", "https://HUB/login?next=1#x", false, false, true},
        WatchdogCase{"ExplicitDefaultPort", "https://HUB:443/desktop", false, false, true},
        WatchdogCase{"Ready", "https://HUB/desktop", true, false, false},
        WatchdogCase{"OtherPort", "https://HUB:8443/desktop", false, false, false},
        WatchdogCase{"PlainHttp", "http://HUB/desktop", false, false, false},
        WatchdogCase{"SignInHost", "https://accounts.example.com/login", false, false, false},
        WatchdogCase{"SubdomainOfHub", "https://x.HUB/desktop", false, false, false},
        WatchdogCase{"OfflinePage", "app://localhost/index.html", false, false, false},
        WatchdogCase{"UrlUnreadable", std::nullopt, false, false, false},
        WatchdogCase{"Superseded", "https://HUB/desktop", false, true, false},
        WatchdogCase{"ReadyThenRearmed", "https://HUB/desktop", true, true, false}),
    [](const testing::TestParamInfo<WatchdogCase>& info) { return info.param.name; });

TEST_F(Program, ArmedWatchdogWakesAfterTheDelayAndShowsTheOfflinePage) {
  start();
  auto& state = app().state<desktop::ConnectionState>();
  // Waits until the first watchdog is really asleep, so that it was armed and waiting when the
  // retry below makes it outdated.
  EXPECT_EQ(Sleeper::instance().wait_started(1), desktop::connection_timeout());
  // A retry arms again: the first watchdog is inert, the second acts.
  desktop::mark_ready(app());
  desktop::arm_connection_timeout(app());
  EXPECT_FALSE(state.ready.load());
  EXPECT_EQ(state.generation.load(), 2u);
  ASSERT_TRUE(Sleeper::instance().wait_started(2).has_value());

  // The outdated watchdog is released first, which gives it every chance to act before the valid
  // one.
  Sleeper::instance().release(1);
  Sleeper::instance().release(2);
  // The released thread posts its navigation in its own time, so the queue is drained in steps of
  // 50 ms, at most 100 times or about 5 seconds, and the loop ends as soon as a navigation shows
  // up.
  for (int i = 0; i < 100 && fake().window("main")->navigations.empty(); ++i) {
    fake().drain_for(std::chrono::milliseconds(50));
  }
  // Give a wrongly active first watchdog the chance to post too.
  fake().drain_for(std::chrono::milliseconds(200));
  // One entry exactly: had the first watchdog acted too, the offline page would be listed twice.
  EXPECT_EQ(fake().window("main")->navigations,
            std::vector<std::string>{std::string(build::offline_page_url)});
}

TEST_F(Program, ReloadOnTheOfflinePageRetriesAndElsewhereReloads) {
  start();
  auto& state = app().state<desktop::ConnectionState>();
  // On the hub page: the page loads again, nothing is armed.
  fake().fire_reload_request("main");
  EXPECT_EQ(fake().window("main")->reloads, 1);
  EXPECT_EQ(state.generation.load(), 1u);

  // Puts the window on the offline page by a real navigation, because the reload handler decides
  // by the committed address.
  ASSERT_TRUE(app().get_webview("main")->navigate(*url::Url::parse(build::offline_page_url)));
  fake().drain_for(std::chrono::milliseconds(0));
  // A precondition for the second half: if the offline page were not committed yet, the next
  // reload request would take the ordinary path.
  ASSERT_EQ(fake().window("main")->committed_url->href(), build::offline_page_url);
  // On the offline page: its Retry, a fresh watchdog and the desktop entry URL.
  fake().fire_reload_request("main");
  // The reload count stays at 1 from the first half, so the second request was turned into a retry
  // and did not also reload the page.
  EXPECT_EQ(fake().window("main")->reloads, 1);
  EXPECT_EQ(state.generation.load(), 2u);
  EXPECT_EQ(fake().window("main")->navigations.back(), build::desktop_entry_url);
}

TEST_F(Program, DamagedWindowSettingsAreLoggedAndWrittenAfresh) {
  const fs::path file = dir_.path() / "config" / std::string(build::identifier) / "window.json";
  fs::create_directories(file.parent_path());
  // A JSON text cut off in the middle, written before start-up because the settings are read
  // there.
  std::ofstream(file) << "{\"main\": {\"width\": ";
  start();
  EXPECT_NE(log_text().find("][zel_hub_desktop][WARN] event=window_settings_reset\n"),
            std::string::npos)
      << log_text();
  // The window opened at its configured size and the file is whole again.
  EXPECT_EQ(fake().window("main")->config.width, 1280);
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  // Only well-formedness is checked here. The values follow once the window has changed.
  EXPECT_TRUE(nlohmann::json::accept(text.str())) << text.str();

  // What changes is written by the end of the run.
  fake().fire_window_kept("main", shell::KeptWindow{1500, 900, true, 1.25});
  // Finishing the run is what makes the changed values reach the file, so it is read again only
  // after this.
  EXPECT_EQ(session_->finish(), 0);
  std::ifstream again(file);
  // With exceptions turned off, damaged text yields a discarded value that is not an object, so
  // the next assertion fails cleanly instead of the parser throwing.
  const auto kept = nlohmann::json::parse(again, nullptr, false);
  ASSERT_TRUE(kept.is_object());
  const nlohmann::json expected = {
      {"width", 1500.0}, {"height", 900.0}, {"maximized", true}, {"zoom", 1.25}};
  EXPECT_EQ(kept["main"], expected);
}

// Needs no running application, hence no fixture. Builds with test hooks take the delay from a
// build setting, while the release constant must be 25 seconds in either kind.
TEST(WatchdogDelay, ProductValueIs25Seconds) {
  EXPECT_EQ(desktop::release_connection_timeout, std::chrono::seconds(25));
  if (!build::test_hooks) {
    EXPECT_EQ(desktop::connection_timeout(), std::chrono::seconds(25));
  } else {
    EXPECT_EQ(desktop::connection_timeout(),
              std::chrono::seconds(build::connection_timeout_seconds));
  }
}

TEST_F(Program, PageLoadsAreLoggedAndChangeNothing) {
  start();
  auto& state = app().state<desktop::ConnectionState>();
  fake().fire_page_load("main", shell::PageLoadPhase::started);
  fake().fire_page_load("main", shell::PageLoadPhase::finished);
  EXPECT_EQ(state.generation.load(), 1u);
  EXPECT_FALSE(state.ready.load());
  const auto messages = log_messages();
  // The start line and the two load lines make at least three. This also guards the step back of
  // two from the end below.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(messages.end() - 2, messages.end()),
            (std::vector<std::string>{"event=page_load phase=Started",
                                      "event=page_load phase=Finished"}));
}

struct LoadFailureCase {
  const char* name;
  std::string window;
  std::string url;
  shell::LoadFailure failure;
  // True when the failure must lead to the offline page, false when the window has to be left as
  // it is.
  bool offline;
  friend void PrintTo(const LoadFailureCase& c, std::ostream* os) { *os << c.name; }
};

class LoadFailures : public Program, public testing::WithParamInterface<LoadFailureCase> {};

TEST_P(LoadFailures, AHubPageThatCannotLoadShowsTheOfflinePageAtOnce) {
  start();
  const LoadFailureCase& c = GetParam();
  // Start-up writes lines of its own, so only those added after this point are examined.
  const auto lines_before = log_messages().size();
  fake().fire_load_failed(c.window, *url::Url::parse(c.url), c.failure);
  fake().drain();
  const auto window = fake().window(c.window);
  ASSERT_TRUE(window.has_value());
  // An expected offline page must be the sole navigation. For the other cases the list has to stay
  // empty.
  EXPECT_EQ(window->navigations,
            c.offline ? std::vector<std::string>{std::string(build::offline_page_url)}
                      : std::vector<std::string>{});
  // Nothing armed, nothing logged but the offline page's own load: a retry from the offline
  // page arms as before.
  EXPECT_EQ(app().state<desktop::ConnectionState>().generation.load(), 1u);
  const auto messages = log_messages();
  for (std::size_t i = lines_before; i < messages.size(); ++i) {
    EXPECT_TRUE(messages[i].starts_with("event=page_load phase=")) << messages[i];
  }
}

// Carries a path and a query, so tests using it also show that a hub page need not be the entry
// address.
const std::string hub_page = std::string(build::hub_origin) + "/desktop?x=1";

// Both kinds of failure lead to the offline page when the hub's https origin is concerned. The
// service's other domain and the hub host over plain http differ in origin, so they are left
// alone.
INSTANTIATE_TEST_SUITE_P(
    Failures, LoadFailures,
    testing::Values(
        LoadFailureCase{"NetworkFailureOfAHubPage", "main", hub_page, shell::LoadFailure::network,
                        true},
        LoadFailureCase{"TlsFailureOfAHubPage", "main", hub_page, shell::LoadFailure::tls, true},
        LoadFailureCase{"ServiceDomainPage", "main", "https://vornix.test/x",
                        shell::LoadFailure::network, false},
        LoadFailureCase{"HubHostOverPlainHttp", "main", "http://" + std::string(build::hub_host),
                        shell::LoadFailure::network, false}),
    [](const testing::TestParamInfo<LoadFailureCase>& info) { return info.param.name; });

TEST_F(Program, AWebProcessThatKeepsEndingGivesWayToTheOfflinePageWhoseRetryStartsAfresh) {
  using shell::WebProcessEnd;
  start();
  const auto lines_before = log_messages().size();
  // The result says whether the page was reloaded. The first three ends are, whatever their
  // reason, so the reasons share one count.
  EXPECT_TRUE(fake().fire_web_process_ended("main", WebProcessEnd::crashed));
  EXPECT_TRUE(fake().fire_web_process_ended("main", WebProcessEnd::memory));
  EXPECT_TRUE(fake().fire_web_process_ended("main", WebProcessEnd::hung));
  fake().drain();
  EXPECT_TRUE(fake().window("main")->navigations.empty());
  // The fourth end within the minute: no reload, the offline page instead of a blank window.
  EXPECT_FALSE(fake().fire_web_process_ended("main", WebProcessEnd::crashed));
  fake().drain();
  const std::string offline(build::offline_page_url);
  EXPECT_EQ(fake().window("main")->navigations, std::vector<std::string>{offline});
  EXPECT_EQ(fake().window("main")->committed_url->href(), offline);

  // One Warn line per end, naming its reason; besides them only the offline page's loads.
  std::vector<std::string> ends;
  const auto messages = log_messages();
  for (std::size_t i = lines_before; i < messages.size(); ++i) {
    if (messages[i].starts_with("event=page_load phase=")) continue;
    ends.push_back(messages[i]);
  }
  EXPECT_EQ(ends, (std::vector<std::string>{"event=web_process_ended reason=crashed",
                                            "event=web_process_ended reason=memory",
                                            "event=web_process_ended reason=hung",
                                            "event=web_process_ended reason=crashed"}));
  EXPECT_NE(log_text().find("[zel_hub_desktop][WARN] event=web_process_ended reason=memory"),
            std::string::npos);

  // The retry's navigation to the hub starts the count afresh.
  ASSERT_TRUE(app().get_webview("main")->navigate(*url::Url::parse(hub_page)));
  fake().drain();
  // Again three reloads and then a refusal. Without the fresh count the very first end here would
  // already have been refused.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fake().fire_web_process_ended("main")) << i;
  EXPECT_FALSE(fake().fire_web_process_ended("main"));
  fake().drain();
  EXPECT_EQ(fake().window("main")->navigations.back(), offline);
  // On the offline page itself an end that is not reloaded leaves it to itself: no navigation.
  const auto navigations = fake().window("main")->navigations.size();
  // Four ends pass the limit of three once more. Were the offline page treated like a hub page, it
  // would be navigated to itself and the list would grow.
  for (int i = 0; i < 4; ++i) (void)fake().fire_web_process_ended("main");
  fake().drain();
  EXPECT_EQ(fake().window("main")->navigations.size(), navigations);
}

TEST_F(Program, DownloadsAreSavedOnlyFromTheHubsOwnPagesInTheMainWindow) {
  start();
  EXPECT_TRUE(fake().fire_download_check("main", *url::Url::parse(hub_page)));
  // The same page that was accepted in the main window is refused in another one, so page and
  // window must both match.
  EXPECT_FALSE(fake().fire_download_check("second", *url::Url::parse(hub_page)));
  for (const char* page :
       {"https://vornix.test/files", "app://localhost/index.html", "https://elsewhere.test/"}) {
    EXPECT_FALSE(fake().fire_download_check("main", *url::Url::parse(page))) << page;
  }
}

TEST_F(Program, OnlyHubPagesInTheMainWindowMayAskForTheCameraMicrophoneOrScreen) {
  ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
  // The data directory is redirected just above because this must happen before start-up, and the
  // fixture does not set it.
  start();
  for (const char* page :
       {"app://localhost/index.html", "https://vornix.test/files", "https://elsewhere.test/"}) {
    fake().set_committed_url("main", url::Url::parse(page));
    // The answer is shared with the fake and may still be empty on return. A value of false is a
    // refusal, and an empty one means that the question is still open.
    const auto answer = fake().fire_media_request("main", {.camera = true, .microphone = true});
    EXPECT_EQ(*answer, std::optional<bool>(false)) << page;
  }
  // The foreign pages were refused outright, without the user being asked.
  EXPECT_TRUE(fake().media_prompt_history().empty());
  fake().set_committed_url("main", url::Url::parse(hub_page));
  const auto asked = fake().fire_media_request("main", {.camera = true, .microphone = true});
  // No answer yet, because the request now waits for the user's choice in the prompt recorded
  // below.
  EXPECT_FALSE(asked->has_value());
  EXPECT_EQ(fake().media_prompt_history(),
            std::vector<std::string>{"Vornix wants to use your camera and microphone"});
}

TEST_F(Program, OnlyTheProgramsInfoRecordsReachTheFile) {
  start();
  testing::internal::CaptureStderr();
  // Of these four records the first two have a foreign target, the third has the program's target
  // at too low a level, and only the last, from a module below the program's target, may reach the
  // file.
  shell::log(shell::LogLevel::error, "shell::gtk", "event=should_not_appear");
  shell::log(shell::LogLevel::info, "webview", "event=should_not_appear");
  shell::log(shell::LogLevel::debug, "zel_hub_desktop", "event=should_not_appear");
  shell::log(shell::LogLevel::warn, "zel_hub_desktop::desktop", "event=module_line");
  // The shell's own error is not lost: it goes to standard error.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[shell::gtk][ERROR] event=should_not_appear\n");
  const std::string text = log_text();
  EXPECT_EQ(text.find("should_not_appear"), std::string::npos) << text;
  EXPECT_NE(text.find("][zel_hub_desktop::desktop][WARN] event=module_line\n"), std::string::npos)
      << text;
}

}  // namespace
