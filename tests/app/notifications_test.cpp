// The program's native notifications on the in-memory shell: the request limits, the trust
// check, the outcomes of delivery and permission (the one-shot hand-over and its time limit),
// clearing, and the click path into the deep-link dispatcher.
#include "desktop/notifications/notifications.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <shell/fake/fake.hpp>
#include <shell/shell.hpp>
#include <vornix/build_settings.hpp>

#include "desktop/notifications_shell/platform.hpp"
#include "event_log.hpp"
#include "program/commands.hpp"
#include "program/deep_links.hpp"

namespace {

using namespace std::chrono_literals;
using shell::fake::FakeBackend;
using shell::fake::Session;
using test_support::eventually;
using Lines = std::vector<std::string>;

const std::string hub = std::string(build::hub_origin);
const std::string scope(64, 'c');
// The constants in this file are initialised from top to bottom, so hub and scope must stay above
// the two strings built from them. This link is the one target the tests expect to be accepted.
const std::string target = "hub://activity?slug=acme&scope=" + scope + "&event=chat:general";
// The page a click on target must open: the slug and scope are carried over unchanged, and the
// colon in the event is percent-encoded, so chat:general becomes chat%3Ageneral.
const std::string activation =
    hub + "/desktop/activate?slug=acme&scope=" + scope + "&event=chat%3Ageneral";

// ---------------------------------------------------------------- limits

struct RequestCase {
  const char* name;
  std::string target;
  std::string title;
  std::string body;
  std::optional<std::string> error;  // nothing: accepted
};

// GoogleTest prints a parameter through this operator when it finds one, so a failing case shows
// its name instead of a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& out, const RequestCase& c) {
  return out << c.name;
}

class RequestLimits : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestLimits, Decide) {
  const RequestCase& c = GetParam();
  auto checked = desktop::notifications::check_request(c.target, c.title, c.body);
  if (c.error) {
    // This has to be an ASSERT: reading error() from an expected that holds a value is undefined,
    // so the test must stop here if the request was accepted.
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), *c.error);
  } else {
    // The streamed part is evaluated only when the expectation fails, which is when error() exists
    // to be read.
    EXPECT_TRUE(checked.has_value()) << checked.error();
  }
}

// Builds the multi-byte titles for the limit cases. The three-byte unit taken 80 times gives 240
// bytes, and 81 times gives 243. A count of zero gives an empty string.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// One message covers a bad title, a bad body and a target that is a URL but not a complete
// activity link. A target that is no URL at all gets "invalid target" instead.
const std::string invalid = "invalid notification";

// Title limits count bytes, not characters: 80 three-byte characters fill exactly 240 bytes and
// pass, while 81 make 243 and fail. The control-character cases sit on both sides of the edge:
// U+0085 and U+009F are refused, U+00A0 is accepted. The literals split before "b" must stay
// split, because b is a hex digit and would be read as part of the \x escape. The last row has
// both a bad target and an empty title, so its message shows which check comes first.
INSTANTIATE_TEST_SUITE_P(
    Notifications, RequestLimits,
    testing::Values(RequestCase{"Title240", target, std::string(240, 't'), "", std::nullopt},
                    RequestCase{"Title241", target, std::string(241, 't'), "", invalid},
                    RequestCase{"Title80ThreeByteCharacters", target, repeat("\xE2\x82\xAC", 80),
                                "b", std::nullopt},
                    RequestCase{"Title81ThreeByteCharacters", target, repeat("\xE2\x82\xAC", 81),
                                "b", invalid},
                    RequestCase{"EmptyTitle", target, "", "body", invalid},
                    RequestCase{"EmptyBody", target, "Title", "", std::nullopt},
                    RequestCase{"Body1000", target, "Title", std::string(1000, 'b'), std::nullopt},
                    RequestCase{"Body1001", target, "Title", std::string(1001, 'b'), invalid},
                    RequestCase{"BodyLineFeed", target, "Title", "one\ntwo", invalid},
                    RequestCase{"BodyTab", target, "Title", "one\ttwo", invalid},
                    RequestCase{"BodyDelete", target, "Title", "one\x7Ftwo", invalid},
                    RequestCase{"TitleNextLineU0085", target,
                                "a\xC2\x85"
                                "b",
                                "", invalid},
                    RequestCase{"TitleU009F", target, "a\xC2\x9F", "", invalid},
                    RequestCase{"TitleNoBreakSpaceU00A0", target,
                                "a\xC2\xA0"
                                "b",
                                "", std::nullopt},
                    RequestCase{"AccentsEmojiCjk", target, "Caf\xC3\xA9 \xF0\x9F\x8E\x89",
                                "\xE4\xBD\xA0\xE5\xA5\xBD <b>&amp;</b>", std::nullopt},
                    RequestCase{"InvalidUtf8", target, "a\xC3", "", invalid},
                    RequestCase{"OverlongNul", target, "a\xC0\x80", "", invalid},
                    RequestCase{"HubPageTarget", hub + "/acme/chat", "Title", "", invalid},
                    RequestCase{"ActivityLinkMissingEvent",
                                "hub://activity?slug=acme&scope=" + scope, "Title", "", invalid},
                    RequestCase{"BarePathTarget", "/acme/chat", "Title", "", "invalid target"},
                    RequestCase{"EmptyTarget", "", "Title", "", "invalid target"},
                    RequestCase{"TargetCheckedBeforeTitle", "/x", "", "", "invalid target"}),
    [](const testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the commands on the fake shell

constexpr auto short_limit = 300ms;

// The second window is a copy of the first with another label. When a command is refused for
// "other" on the same page, the label is therefore the only difference that can explain it.
shell::Context context() {
  shell::Context ctx;
  ctx.identifier = "app.vornix.hub.desktop.test";
  shell::WindowConfig main;
  main.label = "main";
  main.url = hub + "/desktop";
  main.visible = false;
  ctx.windows.push_back(main);
  shell::WindowConfig other = main;
  other.label = "other";
  ctx.windows.push_back(other);
  return ctx;
}

// Each call makes a new, independent instance. Tests that need the same one in several places must
// keep the pointer and pass it on.
std::shared_ptr<const desktop::notifications::Notifications> feature(
    shell::Duration limit = desktop::notifications::wait_limit) {
  return std::make_shared<const desktop::notifications::Notifications>(
      desktop::notifications_shell::make_platform(), program::handle_deep_links, limit);
}

// The program's handler, plus "send_soon" and "permission_soon": the same commands through the
// same table with a wait limit short enough for a test to see it pass.
shell::Builder builder(bool set_up) {
  shell::Builder b;
  // This check lets every command through, so the refusals the tests expect cannot come from it.
  b.permission_check(
      [](const shell::Invoke&, const shell::GrantTable&) -> std::expected<void, std::string> {
        return {};
      });
  const auto notifications = feature();
  // The handler owns both instances through its captures, which keeps the raw pointers passed to
  // handle_command valid for as long as the handler exists. Only the instance with the normal
  // limit is also given to the set-up hook and the page service.
  b.invoke_handler([notifications, soon = feature(short_limit)](shell::Invoke& call) {
    if (call.command == "send_soon" || call.command == "permission_soon") {
      // The name is rewritten in the call itself, so handle_command sees the real command and the
      // short limit is the one thing that differs from a normal call.
      call.command = call.command == "send_soon" ? "desktop_notification_send"
                                                 : "desktop_notification_permission";
      return program::handle_command(call, soon.get());
    }
    return program::handle_command(call, notifications.get());
  });
  // Without set-up the commands and the page service are still installed; only the hook that calls
  // setup() is left out. WithoutSetup relies on this.
  if (set_up) {
    b.setup([notifications](shell::App& app) { return notifications->setup(app); });
  }
  b.plugin(desktop::notifications::page_service(notifications));
  return b;
}

class NotificationsTest : public testing::Test {
protected:
  // The checks here are EXPECT because the ASSERT macros return from the function, which a
  // constructor does not allow. Both windows start on the hub page, so a test about trust has to
  // move a window away with show().
  explicit NotificationsTest(bool set_up = true) : session_(builder(set_up), context()) {
    EXPECT_TRUE(session_.launched().has_value());
    fake().auto_commit = false;
    show("main", hub + "/desktop");
    show("other", hub + "/desktop");
  }

  FakeBackend& fake() { return session_.fake(); }
  // The page text must be a valid URL, since the parse result is dereferenced directly.
  void show(std::string_view label, const std::string& page) {
    fake().set_committed_url(label, *url::Url::parse(page));
  }

  // Sends one command as the page in the labelled window and returns its answer. The posted work
  // is drained before the wait, because the wait blocks the test's own thread. The five seconds
  // leave ample room above the 300 ms limit of the "soon" commands. With no answer the test is
  // marked failed and gets a failed answer to go on with, rather than reading an empty optional.
  shell::InvokeAnswer call(std::string command, nlohmann::json args = nlohmann::json::object(),
                           std::string_view label = "main") {
    auto record = fake().fire_invoke(label, std::move(command), std::move(args));
    fake().drain();
    auto answer = record->wait(5s);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(shell::InvokeAnswer{false, "no answer"});
  }

  // The backend's request log also holds other entries, such as "permission query". Only
  // navigations are kept, in the order they were made, so a test can compare the whole list and
  // catch an extra one.
  Lines window_requests() {
    Lines out;
    for (const auto& r : fake().requests()) {
      if (r.starts_with("navigate ")) out.push_back(r);
    }
    return out;
  }

  Session session_;
};

// The body contains markup and an ampersand on purpose: the send test compares it unchanged, so
// escaping or stripping it on the way would show.
nlohmann::json send_args(std::string t = target) {
  return {{"target", std::move(t)}, {"title", "New message"}, {"body", "<b>Ada</b> & co"}};
}

// A command that succeeds without a result answers JSON null, and a refused one answers its
// message as a JSON string. These two helpers build the values to compare with.
nlohmann::json ok() {
  return nullptr;
}
nlohmann::json error(std::string_view message) {
  return message;
}

TEST_F(NotificationsTest, SendHandsTheExactRequestToTheBackend) {
  const auto answer = call("desktop_notification_send", send_args());
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, ok());
  const auto sent = fake().notifications();
  // The size is asserted because the lines below index the first element.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tag, target);  // the text as the page sent it, not a normalised URL
  EXPECT_EQ(sent[0].title, "New message");
  EXPECT_EQ(sent[0].body, "<b>Ada</b> & co");
}

TEST_F(NotificationsTest, CallersOutsideTheHubPageOfTheMainWindowAreRefused) {
  // The path stays /desktop and only the host changes, so the refusals that follow depend on the
  // origin.
  show("main", "https://" + std::string(build::service_domain) + "/desktop");
  EXPECT_EQ(call("desktop_notification_send", send_args()).value, error("untrusted origin"));
  EXPECT_EQ(call("desktop_notification_permission", {{"request", false}}).value,
            error("untrusted origin"));
  EXPECT_EQ(call("desktop_notification_clear").value, error("untrusted origin"));
  // The second window is still on the hub page from the fixture's constructor, so here it is the
  // window, not the page, that is refused.
  EXPECT_EQ(call("desktop_notification_send", send_args(), "other").value,
            error("untrusted origin"));
  EXPECT_TRUE(fake().notifications().empty());
  EXPECT_EQ(fake().notification_removals(), 0);
}

TEST_F(NotificationsTest, RefusedRequestsNeverReachTheBackend) {
  EXPECT_EQ(call("desktop_notification_send", send_args("/acme/chat")).value,
            error("invalid target"));
  EXPECT_EQ(call("desktop_notification_send", send_args(hub + "/acme/chat")).value, error(invalid));
  EXPECT_TRUE(fake().notifications().empty());
}

struct DeliveryCase {
  const char* name;
  FakeBackend::Answer answer;
  // Matters when the backend never answers. If the request is dropped, the command learns at once
  // that no answer can come and reports "unavailable"; if it is kept, only the time limit ends the
  // wait and the answer is "timed out".
  bool server_keeps_request;
  std::optional<std::string> error;
};

std::ostream& operator<<(std::ostream& out, const DeliveryCase& c) {
  return out << c.name;
}

class Delivery : public NotificationsTest, public testing::WithParamInterface<DeliveryCase> {};

TEST_P(Delivery, Outcome) {
  const DeliveryCase& c = GetParam();
  // The backend's own error text must not reach the page: the ServerError case expects the fixed
  // "unavailable" message instead.
  fake().set_notify_answer(c.answer, "org.freedesktop.DBus.Error.ServiceUnknown");
  fake().keep_unanswered(c.server_keeps_request);
  // The measured time spans the whole call, including the drain. A timed-out delivery must take at
  // least 300 ms, and any other outcome must come back sooner, which shows that the command does
  // not sit out its limit.
  const auto started = std::chrono::steady_clock::now();
  const auto answer = call("send_soon", send_args());
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(answer.value, c.error ? error(*c.error) : ok());
  if (c.error == "notification delivery timed out") {
    EXPECT_GE(waited, short_limit);
  } else {
    EXPECT_LT(waited, short_limit);  // answered as soon as the outcome is known
  }
}

INSTANTIATE_TEST_SUITE_P(
    Notifications, Delivery,
    testing::Values(DeliveryCase{"Acknowledged", FakeBackend::Answer::succeed, false, std::nullopt},
                    DeliveryCase{"ServerError", FakeBackend::Answer::fail, false,
                                 "notification delivery unavailable"},
                    DeliveryCase{"DroppedWithoutAnswer", FakeBackend::Answer::never, false,
                                 "notification delivery unavailable"},
                    DeliveryCase{"NeverAnswered", FakeBackend::Answer::never, true,
                                 "notification delivery timed out"}),
    [](const testing::TestParamInfo<DeliveryCase>& info) { return std::string(info.param.name); });

struct PermissionCase {
  const char* name;
  // False only reads the current state, true asks for permission. The backend logs them as
  // "permission query" and "permission request".
  bool request;
  // What the backend says; nothing: no answer.
  std::optional<std::expected<shell::NotificationPermission, std::string>> backend;
  bool server_keeps_request;
  bool ok;
  // Holds the permission state when ok is true, and the error message otherwise.
  std::string answer;
};

std::ostream& operator<<(std::ostream& out, const PermissionCase& c) {
  return out << c.name;
}

class Permission : public NotificationsTest, public testing::WithParamInterface<PermissionCase> {};

TEST_P(Permission, Answer) {
  const PermissionCase& c = GetParam();
  fake().set_permission_answer(c.backend);
  fake().keep_unanswered(c.server_keeps_request);
  const auto answer = call("permission_soon", {{"request", c.request}});
  EXPECT_EQ(answer.ok, c.ok);
  EXPECT_EQ(answer.value, nlohmann::json(c.answer));
  const Lines requests = fake().requests();
  // Exactly one entry of the expected kind means the command neither skipped the backend nor asked
  // it twice.
  EXPECT_EQ(std::count(requests.begin(), requests.end(),
                       std::string("permission ") + (c.request ? "request" : "query")),
            1);
}

using Said = std::expected<shell::NotificationPermission, std::string>;
constexpr auto granted = shell::NotificationPermission::granted;
constexpr auto denied = shell::NotificationPermission::denied;
constexpr auto prompt = shell::NotificationPermission::prompt;
// The same backend answer is read in two ways: a query passes "prompt" on, while a request that
// leaves the decision open answers "denied". The last two rows both have no backend answer and
// differ in whether the request is kept, which decides between "unavailable" and "timed out". The
// "no session bus" text is replaced by the general message.
INSTANTIATE_TEST_SUITE_P(
    Notifications, Permission,
    testing::Values(
        PermissionCase{"QueryBeforeAnyDecision", false, Said(prompt), false, true, "prompt"},
        PermissionCase{"QueryGranted", false, Said(granted), false, true, "granted"},
        PermissionCase{"QueryDenied", false, Said(denied), false, true, "denied"},
        PermissionCase{"RequestGranted", true, Said(granted), false, true, "granted"},
        PermissionCase{"RequestLeftOpenIsARefusal", true, Said(prompt), false, true, "denied"},
        PermissionCase{"BusUnreachable", false, std::unexpected(std::string("no session bus")),
                       false, false, "notification settings unavailable"},
        PermissionCase{"DroppedWithoutAnswer", true, std::nullopt, false, false,
                       "notification settings unavailable"},
        PermissionCase{"NeverAnswered", false, std::nullopt, true, false,
                       "notification settings timed out"}),
    [](const testing::TestParamInfo<PermissionCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(NotificationsTest, PermissionRejectsANonBooleanRequestBeforeAsking) {
  // Neither the number 1 nor the string "true" is converted to a boolean. The prefix counted below
  // matches queries as well as requests, so zero means the backend was not contacted at all.
  EXPECT_FALSE(call("desktop_notification_permission", {{"request", 1}}).ok);
  EXPECT_FALSE(call("desktop_notification_permission", {{"request", "true"}}).ok);
  const Lines requests = fake().requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const std::string& r) { return r.starts_with("permission"); }),
            0);
}

TEST_F(NotificationsTest, ClearRemovesEverythingAndAnswersNullEvenWhenTheServerFails) {
  EXPECT_EQ(call("desktop_notification_send", send_args()).value, ok());
  EXPECT_EQ(call("desktop_notification_clear").value, ok());
  EXPECT_EQ(fake().notification_removals(), 1);
  EXPECT_TRUE(fake().notifications().empty());
  // From here removal fails in the backend, yet the page must still get null.
  fake().fail(shell::fake::Op::remove_notifications);
  EXPECT_EQ(call("desktop_notification_clear").value, ok());
}

// ---------------------------------------------------------------- clicks

TEST_F(NotificationsTest, ClickOnAnActivityLinkNavigatesTheMainWindowToItsActivationUrl) {
  fake().fire_notification_activated(target);
  // The click is dispatched on another thread, which posts the navigation to the main thread.
  // Draining before something is pending could find nothing to run, and the test would then fail
  // by chance.
  EXPECT_TRUE(eventually([&] { return fake().pending() > 0; }));
  fake().drain();
  EXPECT_EQ(window_requests(), Lines{"navigate main " + activation});
  EXPECT_TRUE(fake().window("main")->focused);
}

TEST_F(NotificationsTest, ClicksOnAnythingElseAreIgnored) {
  // The empty tag is the one that notifications sent by pages carry. The last two are well-formed
  // links of other kinds, so being a link is not enough for a click to be followed.
  for (const std::string& tag :
       {std::string(), hub + "/acme/chat", std::string("not a url"),
        std::string("hub://open?path=/acme/chat"), std::string("zelhub://auth/sso?token=abc")}) {
    fake().fire_notification_activated(tag);
  }
  std::this_thread::sleep_for(100ms);  // a dispatch task would post its work by now
  fake().drain();
  EXPECT_TRUE(window_requests().empty());
}

class WithoutSetup : public NotificationsTest {
protected:
  WithoutSetup() : NotificationsTest(false) {}
};

TEST_F(WithoutSetup, ClicksAreIgnoredUntilSetUp) {
  // This click is dropped, not held back: the list at the end of the test has one navigation, from
  // the click made after set-up.
  fake().fire_notification_activated(target);
  std::this_thread::sleep_for(100ms);
  fake().drain();
  EXPECT_TRUE(window_requests().empty());

  const auto notifications = feature();
  // The local pointer keeps this instance alive for the rest of the test, while the one in the
  // next line is a temporary that is gone when its statement ends.
  ASSERT_TRUE(notifications->setup(session_.app()).has_value());
  ASSERT_TRUE(feature()->setup(session_.app()).has_value());  // a second set-up changes nothing
  fake().fire_notification_activated(target);
  EXPECT_TRUE(eventually([&] { return fake().pending() > 0; }));
  // One pending item may not be the last. The pause gives a second dispatch time to post, so that
  // a listener registered twice would show up as two navigations.
  std::this_thread::sleep_for(50ms);
  fake().drain();
  EXPECT_EQ(window_requests(), Lines{"navigate main " + activation});
}

// ---------------------------------------------------------------- the pages' service

TEST_F(NotificationsTest, PageNotificationsCarryNoIdentityAndFollowTheTextLimits) {
  const auto shown = call("plugin:notification|notify",
                          {{"options", {{"title", "Hi"}, {"body", "there"}, {"tag", target}}}});
  EXPECT_EQ(shown.value, ok());
  const auto sent = fake().notifications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tag, "");  // never a click path, whatever the page says
  EXPECT_EQ(sent[0].title, "Hi");
  EXPECT_EQ(sent[0].body, "there");

  // A missing title is refused with the same message as a title with a line feed. Options that are
  // not an object fail too, but their message is left open. The final count of one shows that none
  // of the three reached the backend.
  EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"body", "no title"}}}}).value,
            error(invalid));
  EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"title", "a\nb"}}}}).value,
            error(invalid));
  EXPECT_FALSE(call("plugin:notification|notify", {{"options", "Hi"}}).ok);
  EXPECT_EQ(fake().notifications().size(), 1u);
}

TEST_F(NotificationsTest, PagePermissionAnswersInEachCommandsShape) {
  struct Case {
    shell::NotificationPermission backend;
    std::string text;        // permission_state, check_permissions
    // Null stands for a decision not yet made, which a plain true or false could not express.
    nlohmann::json granted;  // is_permission_granted
  };
  for (const Case& c : {Case{shell::NotificationPermission::granted, "granted", true},
                        Case{shell::NotificationPermission::denied, "denied", false},
                        Case{shell::NotificationPermission::prompt, "prompt", nullptr}}) {
    fake().set_permission_answer(c.backend);
    EXPECT_EQ(call("plugin:notification|is_permission_granted").value, c.granted) << c.text;
    EXPECT_EQ(call("plugin:notification|permission_state").value, c.text);
    EXPECT_EQ(call("plugin:notification|check_permissions").value, c.text);
  }
  fake().set_permission_answer(shell::NotificationPermission::prompt);
  EXPECT_EQ(call("plugin:notification|request_permission").value, "denied");
  const Lines requests = fake().requests();
  // The loop makes nine calls, three commands for each of three states. A total of one request
  // shows that those calls only read the state and that request_permission alone asked for it.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "permission request"), 1);
}

TEST_F(NotificationsTest, PageCommandsOutsideTheInterfaceAreRefused) {
  EXPECT_EQ(call("plugin:notification|show").value, error("not supported on this platform"));
  EXPECT_EQ(call("plugin:notification|register_listener").value,
            error("not supported on this platform"));
  // Command names are case-sensitive: "Notify" is an unknown command, not the supported "notify",
  // and must fail differently from the known commands that are refused as unsupported.
  const auto unknown = call("plugin:notification|Notify");
  EXPECT_FALSE(unknown.ok);
  EXPECT_NE(unknown.value, error("not supported on this platform"));
}

}  // namespace
