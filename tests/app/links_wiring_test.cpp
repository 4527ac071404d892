// The guard and the deep-link dispatcher inside the assembled program, on the in-memory shell:
// the sign-in road from the cancelled start URL (whose hand-off the data folder keeps) to the
// completion page, and links arriving at start-up and while running. One application run per
// process (the logging service installs once), so CTest runs each case in its own process.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <shell/fake/fake.hpp>
#include <shell/logging.hpp>
#include <shell/services.hpp>
#include <vornix/build_settings.hpp>

#include "desktop/connection.hpp"
#include "program/app.hpp"
#include "program/context.hpp"
#include "program/deep_links.hpp"
#include "program/navigation_guard.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const std::string hub = std::string(build::hub_origin);
const std::string token = "Tok3n-of.the_user";

// Polls `condition` for up to a minute: the limit only bounds a failing test, since a loaded
// machine can hold the link jobs' threads back for seconds.
template <class Condition>
bool eventually(Condition condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Wiring : public ::testing::Test {
protected:
  void SetUp() override {
    if (shell::logging::installed())
      GTEST_SKIP() << "one application run per process: run through CTest";
    std::string pattern = (fs::temp_directory_path() / "vornix-links-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    ::chmod(dir_.c_str(), 0700);
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    // The first watchdog waits until the test ends, so it never replaces the page.
    desktop::set_watchdog_sleep(
        [released = released_](std::uint64_t, std::chrono::seconds) { released.wait(); });
  }
  void TearDown() override {
    session_.reset();
    release_.set_value();
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  void start(Lines args) {
    auto context = program::build_context();
    ASSERT_TRUE(context.has_value()) << context.error();
    session_ = std::make_unique<shell::fake::Session>(
        program::assemble(std::move(args),
                          program::Handlers{.deep_links = program::handle_deep_links}),
        std::move(*context));
    ASSERT_TRUE(session_->launched().has_value()) << session_->launched().error();
  }

  shell::fake::FakeBackend& fake() { return session_->fake(); }

  std::string committed() { return fake().window("main")->committed_url->href(); }

  // Runs main-thread work until the main window has committed `href`.
  bool commits(const std::string& href) {
    return eventually([&] {
      fake().drain();
      return committed() == href;
    });
  }

  std::string log_text() const {
    std::ifstream in(dir_ / "state" / std::string(build::identifier) / "logs" / "desktop.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::unique_ptr<shell::fake::Session> session_;
};

TEST_F(Wiring, SignInRoadEndsOnTheCompletionPage) {
  start({});
  const std::string start_url = hub + "/api/desktop/auth/start";

  // The page goes to the sign-in start URL: the guard keeps it, shows the panel, asks the browser.
  EXPECT_FALSE(fake().fire_navigation("main", *url::Url::parse(start_url)));
  ASSERT_TRUE(eventually([&] { return !fake().opened_urls().empty(); }));
  EXPECT_EQ(fake().opened_urls(), Lines{start_url});
  ASSERT_TRUE(eventually([&] {
    fake().drain();
    return fake().window("main")->scripts.size() == 1;
  }));
  // The hand-off is kept in the private data folder until the browser's return takes it.
  const fs::path record = dir_ / "data" / std::string(build::identifier) / "sign-in-pending";
  EXPECT_TRUE(fs::is_regular_file(record));

  // The browser returns the sign-in link through a later launch.
  session_->app().state<shell::DeepLinks>().announce(
      session_->app(), {"zelhub://auth/sso?token=" + token + "&returnTo=%2Facme%2Fchat"});
  const std::string completion = hub + "/desktop/sso?token=" + token + "&returnTo=%2Facme%2Fchat";
  EXPECT_TRUE(commits(completion)) << committed();
  EXPECT_TRUE(fake().window("main")->focused);
  EXPECT_FALSE(fs::exists(record));

  const std::string log = log_text();
  EXPECT_NE(log.find("event=browser_handoff_queued"), std::string::npos) << log;
  EXPECT_NE(log.find("event=deep_link_navigation_dispatched"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << log;
}

TEST_F(Wiring, StartUpLinkOpensItsPageAndForeignLinksLeave) {
  start({"hub://open?path=/acme/tickets/T-7"});
  EXPECT_TRUE(commits(hub + "/acme/tickets/T-7")) << committed();

  EXPECT_FALSE(fake().fire_navigation("main", *url::Url::parse("https://example.com/doc")));
  ASSERT_TRUE(eventually([&] { return !fake().opened_urls().empty(); }));
  EXPECT_EQ(fake().opened_urls(), Lines{"https://example.com/doc"});
  EXPECT_EQ(committed(), hub + "/acme/tickets/T-7");
}

}  // namespace
