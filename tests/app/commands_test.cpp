// The desktop commands on the in-memory shell: dispatch, argument decoding, the trust rules, and
// what each command does to the connection record, the tray, the badge and the main window.
#include "program/commands.hpp"

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <shell/acl.hpp>
#include <shell/fake/fake.hpp>
#include <shell/resources.hpp>
#include <vornix/build_settings.hpp>

#include "desktop/connection.hpp"
#include "program/context.hpp"

namespace {

using namespace std::chrono_literals;
using shell::fake::Op;
using shell::fake::Session;

// Carries a path, a query and a fragment, because the hub is trusted by origin, whatever follows
// it. The offline page below is held to its exact address instead.
const std::string hub_page = std::string(build::hub_origin) + "/desktop?tab=inbox#top";
const std::string offline_page = std::string(build::offline_page_url);
const std::string entry_url = std::string(build::desktop_entry_url);

// A helper that returns a value cannot use ASSERT, so a bad address is recorded as a failure and
// replaced by about:blank to let the test go on.
url::Url parse(std::string_view text) {
  auto parsed = url::Url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : *url::Url::parse("about:blank");
}

// Watchdogs record their generation and then sleep until the test is over, so none of them
// navigates behind a test's back.
struct Watchdogs {
  // Guards `released` and `armed`, which the sleeping watchdogs and the test's own thread both
  // touch.
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::uint64_t> armed;

  // The hook holds a shared pointer, so the mutex and the condition variable stay alive for a
  // sleeper even after the fixture has dropped its own reference. The requested duration is
  // ignored: only release() ends the sleep.
  static void install(const std::shared_ptr<Watchdogs>& self) {
    desktop::set_watchdog_sleep([self](std::uint64_t generation, std::chrono::seconds) {
      std::unique_lock lock(self->mutex);
      self->armed.push_back(generation);
      // The predicate covers both a spurious wake-up and a watchdog that starts to wait after
      // release() has already run, which would otherwise miss the notification and sleep forever.
      self->cv.wait(lock, [&] { return self->released; });
    });
  }
  // The flag is not set back, so a watchdog armed after this returns from its sleep at once.
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
};

// The built-in context (grant table, updater settings, the main window on the hub) plus a
// second window labelled "other".
shell::Context test_context() {
  // `main` comes from the built context. The second window opens on the same hub page, so a
  // refusal there can be due only to its label.
  auto context = program::build_context();
  EXPECT_TRUE(context.has_value());
  shell::Context ctx = context ? std::move(*context) : shell::Context{};
  shell::WindowConfig other;
  other.label = "other";
  other.url = hub_page;
  ctx.windows.push_back(other);
  return ctx;
}

// `grant_table` puts the real access check in front of the handler; `open` replaces it with one
// that accepts, so refusals come from further in.
enum class Gate { grant_table, open };

// Runs between the IPC door and the command handler, once per call, when a test sets it.
using BetweenDoorAndHandler = std::shared_ptr<std::function<void()>>;

// Assembles the application under test. `between` is a pointer to a function, not the function
// itself, so a test can fill it in after the session has started. The pointer must not be null;
// the function behind it may be empty.
shell::Builder builder(Gate gate, bool with_tray,
                       std::shared_ptr<const desktop::notifications::Notifications> notifications,
                       BetweenDoorAndHandler between) {
  shell::Builder b;
  b.invoke_handler(program::command_handler(std::move(notifications)));
  if (gate == Gate::grant_table) {
    b.permission_check(shell::acl::permission_check(std::string(build::asset_origin)));
  } else {
    // Lets every call through, so the handler's own gate is what a test sees.
    b.permission_check([between](const shell::Invoke&,
                                 const shell::GrantTable&) -> std::expected<void, std::string> {
      // Runs after the shell has read the caller's address and before the handler, which is the
      // moment when a page change could confuse the two.
      if (*between) (*between)();
      return {};
    });
  }
  b.plugin(shell::app_service());
  b.plugin(shell::resources_service());
  b.setup([with_tray](shell::App& app) -> std::expected<void, std::string> {
    // The fixture's connection() reads this state, so it has to be registered during setup, with
    // or without a tray.
    app.manage<desktop::ConnectionState>();
    if (with_tray) {
      shell::TrayIconSpec spec;
      // The tests look the tray up by this identifier, and `Vornix` is the tooltip they expect
      // when there is nothing unread.
      spec.id = "hub";
      spec.tooltip = "Vornix";
      // A tray that cannot be created makes setup fail, which the fixture sees as a launch without
      // a value.
      if (auto tray = app.create_tray(std::move(spec)); !tray)
        return std::unexpected(tray.error().message);
    }
    return {};
  });
  return b;
}

// By default the gate is open, a tray exists and there is no notification platform, so the
// notification commands answer that they are unsupported.
struct Options {
  Gate gate = Gate::open;
  bool with_tray = true;
  std::shared_ptr<const desktop::notifications::Notifications> notifications;
};

// Starts a fresh in-memory shell for each test, with `main` on the hub page. Tests set the calling
// page with show(), send a command with call(), and then look at the answer, the connection record
// and what the fake recorded.
class Commands : public testing::Test {
protected:
  explicit Commands(Options options = {}) {
    // The sleep hook goes in before the session is created, so a watchdog armed as early as launch
    // would already use it.
    Watchdogs::install(watchdogs_);
    session_.emplace(
        builder(options.gate, options.with_tray, std::move(options.notifications), between_),
        test_context());
    EXPECT_TRUE(session_->launched().has_value());
    show("main", hub_page);
  }
  ~Commands() override {
    // The order matters: the session goes while the watchdogs are still asleep, so a released one
    // finds no running session to navigate. Only then are they woken, and the hook is emptied last
    // so that it does not carry over into the next test.
    session_.reset();
    watchdogs_->release();
    desktop::set_watchdog_sleep({});
  }

  shell::fake::FakeBackend& fake() { return session_->fake(); }
  shell::App app() { return session_->app(); }
  // The reference points into the running application and must not be kept beyond the session.
  desktop::ConnectionState& connection() { return app().state<desktop::ConnectionState>(); }
  void show(std::string_view label, std::string_view page) {
    fake().set_committed_url(label, parse(page));
  }

  // Fires a call from `label` and returns its answer (every command here answers at once).
  shell::InvokeAnswer call(std::string_view label, std::string command,
                           nlohmann::json args = nlohmann::json::object()) {
    // Firing only hands the call over; drain() lets the fake work through it before the wait. An
    // answer that has not come after two seconds fails the test, and the substitute value keeps
    // the caller from reading an empty optional.
    auto record = fake().fire_invoke(label, std::move(command), std::move(args));
    fake().drain();
    auto answer = record->wait(2s);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(shell::InvokeAnswer{false, "no answer"});
  }
  // Sends the message text as it stands, from `main`, for cases where the spelling of the JSON
  // matters. A timeout is not reported here; it shows up as the answer `no answer`.
  shell::InvokeAnswer raw_call(std::string raw) {
    auto record = fake().fire_ipc_message("main", std::move(raw));
    fake().drain();
    return record->wait(2s).value_or(shell::InvokeAnswer{false, "no answer"});
  }

  // Both shared objects are created by their initialisers before the constructor body runs, which
  // needs them to install the hook and to build the session.
  std::shared_ptr<Watchdogs> watchdogs_ = std::make_shared<Watchdogs>();
  BetweenDoorAndHandler between_ = std::make_shared<std::function<void()>>();
  std::optional<Session> session_;
};

// Without an argument this is the success of a command that returns nothing, a JSON null.
shell::InvokeAnswer ok(nlohmann::json value = nullptr) {
  return {true, std::move(value)};
}
shell::InvokeAnswer failed(std::string message) {
  return {false, std::move(message)};
}

// Compares the flag as well as the value, since a success could carry the same string as a
// failure. On a mismatch of the flag, the dumped value shows the error message.
void expect_answer(const shell::InvokeAnswer& actual, const shell::InvokeAnswer& expected) {
  EXPECT_EQ(actual.ok, expected.ok) << actual.value.dump();
  EXPECT_EQ(actual.value, expected.value);
}

// ---- dispatch --------------------------------------------------------------------------------

TEST_F(Commands, LeavesEveryOtherNameToTheShell) {
  for (const char* name :
       {"desktop_unreadcount", "Desktop_ready", "DESKTOP_RETRY", "desktop_ready ", " desktop_ready",
        "desktop", "", "plugin:app|version"}) {
    shell::Invoke invoke;
    invoke.command = name;
    invoke.app = app();
    invoke.window = *app().get_window("main");
    invoke.webview = *app().get_webview("main");
    invoke.responder = shell::Responder([](shell::InvokeAnswer) {});
    // Returning false with the responder untouched leaves the shell free to pass the call on or to
    // refuse it itself. Both are checked because a responder used here would have answered a call
    // that belongs to something else.
    EXPECT_FALSE(program::handle_command(invoke, {})) << name;
    EXPECT_FALSE(invoke.responder.answered()) << name;
  }
}

// ---- the handler's own gate ------------------------------------------------------------------

struct TrustCase {
  const char* name;
  const char* label;
  std::string page;
  const char* ready_answer;  // nullptr: success
  const char* retry_answer;
};

// The two rules do not overlap: no row succeeds in both columns. The hub may use desktop_ready but
// not desktop_retry, the offline page the reverse. The service domain is refused here although the
// grant table gives it some plug-in commands, and a query or fragment is enough to disqualify the
// offline page.
std::vector<TrustCase> trust_cases() {
  const std::string hub(build::hub_host);
  return {
      {"HubMain", "main", hub_page, nullptr, "untrusted origin"},
      {"HubDefaultPortWritten", "main", "https://" + hub + ":443/x", nullptr, "untrusted origin"},
      {"HubOtherPort", "main", "https://" + hub + ":8443/desktop", "untrusted origin",
       "untrusted origin"},
      {"HubHttp", "main", "http://" + hub + "/desktop", "untrusted origin", "untrusted origin"},
      {"ServiceDomain", "main", "https://" + std::string(build::service_domain) + "/",
       "untrusted origin", "untrusted origin"},
      {"OtherHost", "main", "https://example.test/desktop", "untrusted origin", "untrusted origin"},
      {"OfflinePage", "main", offline_page, "untrusted origin", nullptr},
      {"OfflinePageWithQuery", "main", offline_page + "?a=1", "untrusted origin",
       "untrusted origin"},
      {"OfflinePageWithFragment", "main", offline_page + "#x", "untrusted origin",
       "untrusted origin"},
      {"HubInOtherWindow", "other", hub_page, "untrusted origin", "untrusted origin"},
      {"OfflinePageInOtherWindow", "other", offline_page, "untrusted origin", "untrusted origin"},
  };
}

// Commands already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class TrustRule : public Commands, public testing::WithParamInterface<TrustCase> {};

TEST_P(TrustRule, TrustedWindowCommandsAndTheOfflinePageRule) {
  const TrustCase& c = GetParam();
  show(c.label, c.page);
  const auto expected_ready = c.ready_answer ? failed(c.ready_answer) : ok();
  expect_answer(call(c.label, "desktop_ready"), expected_ready);
  // The flag starts out false in a new session, so a refused call must leave it so.
  EXPECT_EQ(connection().ready.load(), c.ready_answer == nullptr);
  expect_answer(call(c.label, "desktop_unread", {{"count", 0}}), expected_ready);
  // The fixture has no notification platform, so a trusted caller gets the unsupported message.
  // That is still proof that it passed the gate, because an untrusted one is turned away with the
  // origin error first.
  expect_answer(call(c.label, "desktop_notification_clear"),
                c.ready_answer ? failed(c.ready_answer)
                               : failed(std::string(program::notifications_unsupported)));
  // Only the refusal is checked here: a successful answer depends on an environment variable,
  // which ChannelReadsTheBuiltInEndpointAndTheEnvironment controls.
  if (c.ready_answer) expect_answer(call(c.label, "desktop_channel"), failed(c.ready_answer));

  const auto before = connection().generation.load();
  expect_answer(call(c.label, "desktop_retry"), c.retry_answer ? failed(c.retry_answer) : ok());
  // An accepted retry raises the generation by one; a refused one must leave it alone, or a
  // stranger's page could disturb the current watch.
  EXPECT_EQ(connection().generation.load(), before + (c.retry_answer ? 0 : 1));
}

INSTANTIATE_TEST_SUITE_P(Pages, TrustRule, testing::ValuesIn(trust_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The gate judges the document that made the call, read once at the door: another document
// committed in the view before the gate runs neither lends the call its trust nor takes it away.
TEST_F(Commands, TheGateJudgesTheCallingDocumentNotALaterOne) {
  // First a foreign page calls and the hub is committed before the handler runs, then the other
  // way round. In both rounds the answer must follow `caller`.
  struct Case {
    std::string caller;
    std::string committed_before_the_gate;
    const char* ready_answer;  // nullptr: success
  };
  for (const Case& c : {Case{"https://example.test/desktop", hub_page, "untrusted origin"},
                        Case{hub_page, "https://example.test/desktop", nullptr}}) {
    show("main", c.caller);
    // Cleared so that the check below sees only what this round's desktop_ready did.
    connection().ready = false;
    *between_ = [&] { show("main", c.committed_before_the_gate); };
    expect_answer(call("main", "desktop_ready"), c.ready_answer ? failed(c.ready_answer) : ok());
    EXPECT_EQ(connection().ready.load(), c.ready_answer == nullptr) << c.caller;
    // The same swap for desktop_retry: the offline page makes the call, and it must succeed
    // although another page has been committed by the time the handler runs.
    show("main", offline_page);
    *between_ = [&] { show("main", c.caller); };
    expect_answer(call("main", "desktop_retry"), ok());
    *between_ = {};
  }
}

// Without a readable committed document no frame can be its own: the shell refuses every call
// before the commands see it.
TEST_F(Commands, AnUnreadablePageUrlRefusesEveryCall) {
  const auto before = connection().generation.load();
  // From here on the fake fails when asked for a view's address, so even the trusted hub page is
  // refused.
  fake().fail(Op::url);
  for (const char* command : {"desktop_ready", "desktop_channel", "desktop_retry"})
    expect_answer(call("main", command), failed("the calling page is not the loaded page"));
  // The untouched flag and generation show that the handler did not run, beyond what the error
  // text says.
  EXPECT_FALSE(connection().ready.load());
  EXPECT_EQ(connection().generation.load(), before);
}

// ---- desktop_retry ---------------------------------------------------------------------------

TEST_F(Commands, RetryArmsAndThenNavigatesTheMainWindowToTheEntryUrl) {
  show("main", offline_page);
  // Set by hand so that its clearing by the retry can be observed.
  connection().ready = true;
  expect_answer(call("main", "desktop_retry"), ok());
  EXPECT_FALSE(connection().ready.load());
  EXPECT_EQ(connection().generation.load(), 1u);
  // Comparing the whole list also proves that there was exactly one navigation, with none added by
  // a watchdog.
  EXPECT_EQ(fake().window("main")->navigations, std::vector<std::string>{entry_url});
  EXPECT_EQ(fake().window("main")->committed_url->href(), entry_url);
}

// The generation goes from 0 to 1 although the command fails: the watch is armed before the
// navigation is tried and is not rolled back.
TEST_F(Commands, RetryKeepsTheNewWatchWhenTheNavigationFails) {
  show("main", offline_page);
  fake().fail(Op::navigate);
  expect_answer(call("main", "desktop_retry"), failed("unavailable"));
  EXPECT_EQ(connection().generation.load(), 1u);
}

// ---- desktop_unread --------------------------------------------------------------------------

struct UnreadCase {
  // An empty `badge` means the badge is removed, which differs from showing a zero.
  const char* name;
  nlohmann::json count;
  const char* tooltip;
  const char* title;
  std::optional<std::int64_t> badge;
};

class Unread : public Commands, public testing::WithParamInterface<UnreadCase> {};

TEST_P(Unread, SetsTooltipTitleAndBadgeWithTheCappedCount) {
  const UnreadCase& c = GetParam();
  expect_answer(call("main", "desktop_unread", {{"count", c.count}}), ok());
  const auto tray = fake().tray("hub");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, std::optional<std::string>(c.tooltip));
  EXPECT_EQ(tray->title, std::optional<std::string>(c.title));
  // One entry in the history means that the badge was set exactly once. For a count of zero that
  // entry is empty, so clearing is an explicit call too.
  EXPECT_EQ(fake().badge_history(), std::vector<std::optional<std::int64_t>>{c.badge});
}

// A count of 0 gives the plain tooltip, an empty title and no badge. 9999 passes unchanged, and
// 10000 is shown as 9999 in all three places. 4294967295 is the largest 32-bit unsigned value and
// is still accepted; one more is an argument error in the next test.
INSTANTIATE_TEST_SUITE_P(
    Counts, Unread,
    testing::Values(UnreadCase{"Zero", 0, "Vornix", "", std::nullopt},
                    UnreadCase{"One", 1, "Vornix: 1 unread", "1", 1},
                    UnreadCase{"Cap", 9999, "Vornix: 9999 unread", "9999", 9999},
                    UnreadCase{"AboveCap", 10000, "Vornix: 9999 unread", "9999", 9999},
                    UnreadCase{"Largest", 4294967295u, "Vornix: 9999 unread", "9999", 9999}),
    [](const auto& info) { return std::string(info.param.name); });

// 1.0 and 1e3 are whole numbers in value but are written as floating point, and that is refused as
// well. 4294967296 is one past the 32-bit range, and `Count` shows that the argument's name is
// matched with regard to case.
TEST_F(Commands, BadCountsGetTheArgumentErrorAndChangeNothing) {
  // Raw messages, so the JSON text is exactly what a page could send.
  for (const char* args : {R"({"count":-1})", R"({"count":1.5})", R"({"count":1.0})",
                           R"({"count":1e3})", R"({"count":"1"})", R"({"count":4294967296})",
                           R"({"count":true})", R"({"count":null})", R"({})", R"({"Count":1})"}) {
    SCOPED_TRACE(args);
    const auto answer =
        raw_call(std::string(R"({"id":7,"cmd":"desktop_unread","args":)") + args + "}");
    EXPECT_FALSE(answer.ok);
    // Needed before get<std::string>() below, which throws when the value is of another type.
    ASSERT_TRUE(answer.value.is_string());
    EXPECT_TRUE(answer.value.get<std::string>().starts_with("invalid argument `count`"))
        << answer.value.dump();
  }
  EXPECT_EQ(fake().tray("hub")->tooltip, std::optional<std::string>("Vornix"));
  // No title has been set at all, which differs from the empty title that a valid count of zero
  // leaves.
  EXPECT_EQ(fake().tray("hub")->title, std::nullopt);
  EXPECT_TRUE(fake().badge_history().empty());
}

// A foreign page sending a count of the wrong type gets the argument error instead of `untrusted
// origin`. With a valid count the same page would be refused for its origin, as the trust cases
// show.
TEST_F(Commands, ArgumentsAreDecodedBeforeTheCallerIsChecked) {
  show("main", "https://example.test/");
  const auto answer = call("main", "desktop_unread", {{"count", "3"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.value, "untrusted origin");
}

// The command works in the order tooltip, title, badge and stops at the first failure, so nothing
// after the tooltip may have changed.
TEST_F(Commands, ATooltipFailureStopsBeforeTheTitleAndTheBadge) {
  fake().fail(Op::tray_tooltip);
  expect_answer(call("main", "desktop_unread", {{"count", 5}}), failed("tray unavailable"));
  EXPECT_EQ(fake().tray("hub")->title, std::nullopt);
  EXPECT_TRUE(fake().badge_history().empty());
}

// What was done before the failure stays: the tooltip already says 5 unread and is not put back.
TEST_F(Commands, ATitleFailureKeepsTheTooltipAndSkipsTheBadge) {
  fake().fail(Op::tray_title);
  expect_answer(call("main", "desktop_unread", {{"count", 5}}), failed("tray unavailable"));
  EXPECT_EQ(fake().tray("hub")->tooltip, std::optional<std::string>("Vornix: 5 unread"));
  EXPECT_TRUE(fake().badge_history().empty());
}

// The badge comes last, so the tray already shows the new count when the command reports its
// failure.
TEST_F(Commands, ABadgeFailureIsBadgeUnavailable) {
  fake().fail(Op::badge);
  expect_answer(call("main", "desktop_unread", {{"count", 5}}), failed("badge unavailable"));
  EXPECT_EQ(fake().tray("hub")->title, std::optional<std::string>("5"));
}

class WithoutTray : public Commands {
protected:
  WithoutTray() : Commands(Options{.with_tray = false}) {}
};

// A missing tray is not an error, unlike a tray that fails: the command succeeds and still sets
// the badge to 12.
TEST_F(WithoutTray, OnlyTheBadgeChanges) {
  expect_answer(call("main", "desktop_unread", {{"count", 12}}), ok());
  EXPECT_FALSE(fake().tray("hub"));
  EXPECT_EQ(fake().badge_history(), std::vector<std::optional<std::int64_t>>{12});
}

// ---- desktop_channel -------------------------------------------------------------------------

struct ChannelCase {
  const char* name;
  nlohmann::json updater;  // null: no updater entry
  std::optional<std::string> variable;
  nlohmann::json answer;  // an object, or the failure message
};

// Each row is an updater configuration, an optional override and the expected result. An endpoint
// must be the only one in its list and match exactly: two endpoints are refused although each is
// accepted alone, and a trailing slash is enough to fail. An override does not change `compiled`;
// it is reported beside it.
std::vector<ChannelCase> channel_cases() {
  const std::string origin(build::hub_origin);
  // The braces at the calls matter: `endpoints({x})` builds a JSON array holding one string, while
  // `endpoints(x)` stores the bare string, which is how the NotAList row is made.
  const auto endpoints = [](nlohmann::json list) {
    return nlohmann::json{{"endpoints", std::move(list)}};
  };
  const nlohmann::json stable = endpoints({origin + "/api/desktop/updates/stable"});
  // Without an override the key is still there and holds null, so a comparison fails if the result
  // leaves it out.
  const auto compiled = [](const char* c, nlohmann::json o = nullptr) {
    return nlohmann::json{{"compiled", c}, {"override", std::move(o)}};
  };
  return {
      {"StableUnset", stable, std::nullopt, compiled("stable")},
      {"Internal", endpoints({origin + "/api/desktop/updates/internal"}), std::nullopt,
       compiled("internal")},
      {"Beta", endpoints({origin + "/api/desktop/updates/beta"}), std::nullopt, compiled("beta")},
      {"StableFile", endpoints({origin + "/downloads/desktop/updates/stable/latest.json"}),
       std::nullopt, compiled("stable")},
      {"BetaFileForm", endpoints({origin + "/downloads/desktop/updates/beta/latest.json"}),
       std::nullopt, "unapproved endpoint"},
      {"TrailingSlash", endpoints({origin + "/api/desktop/updates/stable/"}), std::nullopt,
       "unapproved endpoint"},
      {"OtherHost", endpoints({"https://example.test/api/desktop/updates/stable"}), std::nullopt,
       "unapproved endpoint"},
      {"TwoEndpoints",
       endpoints({origin + "/api/desktop/updates/stable", origin + "/api/desktop/updates/beta"}),
       std::nullopt, "unapproved endpoint"},
      {"EmptyList", endpoints(nlohmann::json::array()), std::nullopt, "unapproved endpoint"},
      {"NotAString", endpoints({42}), std::nullopt, "unapproved endpoint"},
      {"NotAList", endpoints(origin + "/api/desktop/updates/stable"), std::nullopt,
       "missing endpoint"},
      {"NoEndpointsKey", nlohmann::json::object(), std::nullopt, "missing endpoint"},
      {"NoUpdaterEntry", nullptr, std::nullopt, "missing endpoint"},
      {"OverrideBeta", stable, "beta", compiled("stable", "beta")},
      {"OverrideInternal", stable, "internal", compiled("stable", "internal")},
      {"OverrideCapitals", stable, "BETA", "invalid distribution channel"},
      {"OverrideLeadingBlank", stable, " beta", "invalid distribution channel"},
      {"OverrideEmpty", stable, "", "invalid distribution channel"},
      {"OverrideNotUtf8", stable, "be\xfft", "invalid distribution channel"},
      {"EndpointCheckedFirst", endpoints({origin + "/x"}), "BETA", "unapproved endpoint"},
  };
}

class Channel : public testing::TestWithParam<ChannelCase> {};

TEST_P(Channel, ResolvesTheCompiledChannelAndTheOverride) {
  const ChannelCase& c = GetParam();
  // A null pointer stands for a configuration with no updater entry, and an empty optional for an
  // unset variable. The latter differs from the empty text of OverrideEmpty, which is refused.
  const auto result = program::resolve_update_channel(
      c.updater.is_null() ? nullptr : &c.updater,
      c.variable ? std::optional<std::string_view>(*c.variable) : std::nullopt);
  // The kind of the expected value selects the branch: an object means success, a string the error
  // text.
  if (c.answer.is_object()) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.answer);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.answer.get<std::string>());
  }
}

INSTANTIATE_TEST_SUITE_P(Endpoints, Channel, testing::ValuesIn(channel_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The variable is removed first, since the surrounding environment may define it, and again at the
// end, since it would leak into later tests of the same process. The expectations in between do
// not abort, so the clean-up is reached even when one fails. `Stable` with a capital is refused,
// not normalised.
TEST_F(Commands, ChannelReadsTheBuiltInEndpointAndTheEnvironment) {
  ::unsetenv("VORNIX_DESKTOP_UPDATE_CHANNEL");
  expect_answer(call("main", "desktop_channel"),
                ok({{"compiled", "stable"}, {"override", nullptr}}));
  ::setenv("VORNIX_DESKTOP_UPDATE_CHANNEL", "internal", 1);
  expect_answer(call("main", "desktop_channel"),
                ok({{"compiled", "stable"}, {"override", "internal"}}));
  ::setenv("VORNIX_DESKTOP_UPDATE_CHANNEL", "Stable", 1);
  expect_answer(call("main", "desktop_channel"), failed("invalid distribution channel"));
  ::unsetenv("VORNIX_DESKTOP_UPDATE_CHANNEL");
}

// ---- notification commands -------------------------------------------------------------------

struct Sent {
  // What reached the platform. `request` is optional so that a call with false can be told from no
  // call at all.
  std::string target, title, body;
  std::optional<bool> request;
  int clears = 0;
};

// A platform that records what reaches it and answers at once.
class RecordingPlatform final : public desktop::notifications::Platform {
public:
  // Stores a plain pointer, so the record must outlive each call made on this platform.
  explicit RecordingPlatform(Sent* sent) : sent_(sent) {}
  void setup(const shell::App&, desktop::notifications::Clicked) override {}
  // Text arrives by value, so it lives in the coroutine's own frame and can be moved out even if
  // the caller's arguments are gone by then.
  asio::awaitable<std::expected<void, std::string>> send(shell::App, std::string target,
                                                         std::string title, std::string body,
                                                         shell::Duration) override {
    sent_->target = std::move(target);
    sent_->title = std::move(title);
    sent_->body = std::move(body);
    co_return std::expected<void, std::string>();
  }
  // Answers `prompt` whether or not the page asked to request permission, so the test can tell the
  // recorded flag from the result.
  asio::awaitable<std::expected<desktop::notifications::Permission, std::string>> permission(
      shell::App, bool request, shell::Duration) override {
    sent_->request = request;
    co_return desktop::notifications::Permission::prompt;
  }
  void clear(const shell::App&) override { ++sent_->clears; }

private:
  Sent* sent_;
};

// The test expects this link to arrive character for character, with its colon and ampersands
// intact.
const std::string activity_link =
    "hub://activity?slug=acme&scope=" + std::string(64, 'c') + "&event=chat:general";

class Notifications : public Commands {
protected:
  // Static because it is called to produce the argument of the base class constructor, before this
  // object's own members exist.
  static Options recorded(Sent* sent) {
    Options options;
    options.notifications = std::make_shared<const desktop::notifications::Notifications>(
        std::make_shared<RecordingPlatform>(sent), nullptr);
    return options;
  }
  // The base class is constructed first and launches the session, so at that point only the
  // address of `sent_` is valid. The platform's setup() must therefore not write to it.
  Notifications() : Commands(recorded(&sent_)) {}
  Sent sent_;
};

TEST_F(Notifications, DecodedArgumentsReachThePlatform) {
  expect_answer(call("main", "desktop_notification_send",
                     {{"target", activity_link}, {"title", "T"}, {"body", "B"}}),
                ok());
  EXPECT_EQ(sent_.target, activity_link);
  EXPECT_EQ(sent_.title, "T");
  EXPECT_EQ(sent_.body, "B");
  // The platform's enumerator comes back to the page as the string `prompt`, and the false sent by
  // the page arrives as false.
  expect_answer(call("main", "desktop_notification_permission", {{"request", false}}),
                ok("prompt"));
  EXPECT_EQ(sent_.request, std::optional<bool>(false));
  expect_answer(call("main", "desktop_notification_clear"), ok());
  EXPECT_EQ(sent_.clears, 1);
}

// Each round starts from valid arguments and spoils a single one, so the error has to name exactly
// that argument. A missing argument must fail too.
TEST_F(Notifications, WrongArgumentTypesNeverReachThePlatform) {
  const nlohmann::json good = {{"target", "t"}, {"title", "T"}, {"body", "B"}};
  for (const char* key : {"target", "title", "body"}) {
    for (const nlohmann::json& bad :
         {nlohmann::json(1), nlohmann::json(nullptr), nlohmann::json::array()}) {
      nlohmann::json args = good;
      args[key] = bad;
      const auto answer = call("main", "desktop_notification_send", args);
      EXPECT_FALSE(answer.ok);
      EXPECT_TRUE(
          answer.value.get<std::string>().starts_with(std::string("invalid argument `") + key));
    }
    nlohmann::json missing = good;
    missing.erase(key);
    EXPECT_FALSE(call("main", "desktop_notification_send", missing).ok);
  }
  // The text `true` is not taken as a boolean, and neither are 1 and null.
  for (const nlohmann::json& bad :
       {nlohmann::json(1), nlohmann::json("true"), nlohmann::json(nullptr)}) {
    const auto answer = call("main", "desktop_notification_permission", {{"request", bad}});
    EXPECT_TRUE(answer.value.get<std::string>().starts_with("invalid argument `request`"));
  }
  // Checked once after all rounds: had a single bad call slipped through, the record would hold a
  // value.
  EXPECT_TRUE(sent_.target.empty());
  EXPECT_FALSE(sent_.request.has_value());
}

// The arguments are valid and the page is trusted, so the missing platform is the only reason left
// to refuse.
TEST_F(Commands, WithoutAPlatformNotificationCommandsAreRefusedClearly) {
  expect_answer(
      call("main", "desktop_notification_send", {{"target", "t"}, {"title", "T"}, {"body", "B"}}),
      failed(std::string(program::notifications_unsupported)));
  expect_answer(call("main", "desktop_notification_permission", {{"request", true}}),
                failed(std::string(program::notifications_unsupported)));
}

// ---- through the grant table -----------------------------------------------------------------

class Granted : public Commands {
protected:
  Granted() : Commands(Options{.gate = Gate::grant_table}) {}
};

// Walks through both barriers. On the hub, desktop_retry gets the access list's message and not
// `untrusted origin`, which proves that the table answered before the handler. The offline page
// then swaps the two outcomes.
TEST_F(Granted, TheGrantTableRefusesBeforeTheHandler) {
  expect_answer(call("main", "desktop_retry"), failed("Command desktop_retry not allowed by ACL"));
  EXPECT_EQ(connection().generation.load(), 0u);
  expect_answer(call("main", "desktop_ready"), ok());
  EXPECT_TRUE(connection().ready.load());

  show("main", offline_page);
  expect_answer(call("main", "desktop_ready"), failed("Command desktop_ready not allowed by ACL"));
  expect_answer(call("main", "desktop_retry"), ok());

  // The same page and command would pass in `main`; the window's label alone decides here.
  show("other", hub_page);
  expect_answer(call("other", "desktop_unread", {{"count", 1}}),
                failed("Command desktop_unread not allowed by ACL"));
  expect_answer(call("main", "plugin:opener|open_url", {{"url", "https://example.test/"}}),
                failed("Command plugin:opener|open_url not allowed by ACL"));
  // Granted, but no handler in this application serves it.
  show("main", hub_page);
  // `not found` instead of `not allowed` means that the table let the call through and that the
  // search for a handler failed afterwards.
  expect_answer(call("main", "plugin:updater|check"),
                failed("Command plugin:updater|check not found"));
}

TEST_F(Granted, VersionAndResourceClose) {
  expect_answer(call("main", "plugin:app|version"), ok("0.1.7"));
  auto& table = shell::resource_table(app());
  // The page knows the resource only by this number and can close it once: the second attempt
  // finds nothing. The number written as text is refused as well.
  const auto rid = table.add(std::make_shared<int>(5));
  expect_answer(call("main", "plugin:resources|close", {{"rid", rid}}), ok());
  EXPECT_EQ(table.get<int>(rid), nullptr);
  expect_answer(call("main", "plugin:resources|close", {{"rid", rid}}),
                failed("resource not found"));
  EXPECT_FALSE(call("main", "plugin:resources|close", {{"rid", "1"}}).ok);
  // The service domain may not use them.
  show("main", "https://" + std::string(build::service_domain) + "/");
  expect_answer(call("main", "plugin:app|version"),
                failed("Command plugin:app|version not allowed by ACL"));
}

TEST(ResourceTable, HandsOutFreshIdentifiersAndChecksTheType) {
  shell::ResourceTable table;
  const auto a = table.add(std::make_shared<int>(1));
  const auto b = table.add(std::make_shared<std::string>("x"));
  EXPECT_NE(a, b);
  EXPECT_EQ(*table.get<int>(a), 1);
  // Asking with the wrong type gives null rather than a wrongly cast pointer, and the string stays
  // in the table.
  EXPECT_EQ(table.get<int>(b), nullptr);
  EXPECT_TRUE(table.close(a));
  EXPECT_FALSE(table.close(a));
  // A closed identifier is not handed out again straight away, so an outdated number does not
  // reach the next resource.
  EXPECT_NE(table.add(std::make_shared<int>(2)), a);
  // The string and the integer added in the line above remain: three were added and one was
  // closed.
  EXPECT_EQ(table.size(), 2u);
}

}  // namespace
