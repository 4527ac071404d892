// The shell core on the macOS backend, over the glue and the fake platform classes: start-up,
// navigation decisions, the bridge, the tray and dock, notification clicks, URL events and the
// application menu's quit, each as the system would report it. The fake NSApplication's run
// drives the main queue, so the core runs its real loop on a thread of the test.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <shell/builder.hpp>
#include <shell/macos/backend.hpp>
#include <shell/macos/seam.hpp>
#include <shell/notifications.hpp>
#include <shell/platform/macos/objc.hpp>
#include <shell/services.hpp>

#include "fakes.hpp"

namespace {

namespace mac = shell::macos;
using shell::platform::macos::objc::sel;
using shell::platform::macos::objc::send;
using namespace std::chrono_literals;

// The fakes keep recorded arguments and block results as plain integers. This turns one back into
// the object it stands for.
fake::Obj as_obj(std::uintptr_t v) {
  return reinterpret_cast<fake::Obj>(v);
}
// Properties of the fakes hold pointer-sized values, so a boolean is stored as 1 or 0 in the
// pointer itself. A false flag is therefore the same as a null object.
fake::Obj flag(bool on) {
  return reinterpret_cast<fake::Obj>(on ? 1 : 0);
}

// Runs `fn` on the main queue and waits for it.
void on_main(std::function<void()> fn) {
  // Lives on the caller's stack, and the wait at the end keeps it alive until the main queue has
  // run it. Calling on_main() from the main queue itself would block for good, since the queue
  // could not reach the work it is waiting for.
  struct Work {
    std::function<void()> fn;
    std::promise<void> done;
  } work{std::move(fn), {}};
  auto finished = work.done.get_future();
  // The queue takes a plain function and a context pointer, so the lambda captures nothing and
  // finds its work through the argument.
  mac::post(&work, [](void* w) {
    auto* job = static_cast<Work*>(w);
    job->fn();
    // Must stay the last use of the job: once the promise is set, the waiting thread may return
    // and the object on its stack is gone.
    job->done.set_value();
  });
  finished.wait();
}

// Waits until `ready()` holds, checking on the main queue; false after a minute (the limit only
// bounds a failing test: a loaded machine can hold the worker threads back for seconds).
bool settle(const std::function<bool()>& ready) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    bool done = false;
    // The condition runs on the main queue, so it sees state changed there between two tasks and
    // not in the middle of one. It is checked before the time limit, hence at least once.
    on_main([&] { done = ready(); });
    if (done) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

fake::Obj url(const std::string& text) {
  fake::Obj u = fake::make("NSURL");
  // The only property set is the text of the address, so that is all the core can get from this
  // URL.
  fake::set(u, "absoluteString", fake::string(text));
  return u;
}

// What the application's callbacks reported. They run on the application's side while the test
// reads from its own thread, so every access goes through the mutex.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> navigations;
  std::vector<std::string> commands;
  std::vector<std::string> menu;
  std::vector<std::string> clicks;
  std::vector<std::string> deep_links;
  std::vector<std::string> window_events;
  // The answer the navigation hook gives. A test may change it before it triggers a navigation.
  bool allow = true;

  template <class T>
  T read(T Seen::*field) {
    // The lock is held while the field is copied, so the caller gets a snapshot it can compare
    // without locking, as in read(&Seen::menu).
    std::lock_guard guard(mutex);
    return this->*field;
  }
};

// Runs the real shell loop on a second thread and plays the system from the test's thread. SetUp()
// returns once the setup step has finished and the fake web view and window are known. The tests
// then send delegate messages through the main queue and read what the callbacks put into seen_.
class Backend : public ::testing::Test {
protected:
  static void SetUpTestSuite() { fake::install(); }

  void SetUp() override {
    // The record of calls is shared by the whole process. Left uncleared, the count of web views
    // further down would include those of earlier tests.
    fake::clear_calls();
    (void)fake::take_kept_blocks();
    shell::Context ctx;
    ctx.assets.origin = "app://localhost";
    ctx.identifier = "app.vornix.hub.desktop.test";
    ctx.package.name = "Vornix";
    shell::WindowConfig main;
    main.label = "main";
    main.url = "https://hub.vornix.test/desktop";
    main.title = "Vornix";
    ctx.windows.push_back(main);
    // Just these two schemes are configured, so an https address that arrives as a URL event has
    // to be dropped.
    ctx.plugins["deep-link"] = {{"desktop", {{"schemes", {"zelhub", "hub"}}}}};

    shell::Builder builder;
    builder.plugin(shell::deep_link_service());
    shell::Plugin guard;
    guard.name = "guard";
    // Records each navigation it is asked about, which lets the tests tell a navigation allowed by
    // the hook from one that never reached it.
    guard.on_navigation = [this](shell::WebView, const url::Url& target,
                                 const shell::NavigationInfo&) {
      std::lock_guard lock(seen_.mutex);
      seen_.navigations.push_back(target.href());
      return seen_.allow;
    };
    builder.plugin(std::move(guard));
    // Permits every command, so a refusal seen in these tests comes from somewhere other than the
    // permission check.
    builder.permission_check(
        [](const shell::Invoke&, const shell::GrantTable&) -> std::expected<void, std::string> {
          return {};
        });
    // The command is recorded before it is looked at, so an empty list proves that a call was
    // stopped ahead of the handler. Returning false leaves the call unhandled, and the core has to
    // answer it.
    builder.invoke_handler([this](shell::Invoke& call) {
      {
        std::lock_guard lock(seen_.mutex);
        seen_.commands.push_back(call.command);
      }
      if (call.command == "echo") {
        call.responder.resolve(call.args);
        return true;
      }
      return false;
    });
    builder.on_window_event([this](shell::Window, const shell::WindowEvent& event) {
      std::lock_guard lock(seen_.mutex);
      seen_.window_events.push_back(event.kind == shell::WindowEventKind::destroyed ? "destroyed"
                                                                                    : "other");
    });
    builder.setup([this](shell::App& app) -> std::expected<void, std::string> {
      shell::TrayIconSpec tray;
      tray.id = "hub";
      tray.tooltip = "Vornix";
      tray.menu.items = {{"open", "Open Vornix"}, {"quit", "Quit Vornix"}};
      tray.on_menu_event = [this](shell::App, const shell::MenuEvent& event) {
        std::lock_guard lock(seen_.mutex);
        seen_.menu.push_back(event.id);
      };
      // A tray that cannot be made fails the setup step, and SetUp() then runs into its time limit
      // because ready_ is not set.
      if (auto made = app.create_tray(std::move(tray)); !made) {
        return std::unexpected(made.error().message);
      }
      shell::Notifications(app).on_activated([this](const std::string& tag) {
        std::lock_guard lock(seen_.mutex);
        seen_.clicks.push_back(tag);
      });
      app.state<shell::DeepLinks>().on_links([this](const std::vector<url::Url>& links) {
        std::lock_guard lock(seen_.mutex);
        for (const auto& link : links) seen_.deep_links.push_back(link.href());
      });
      // Stored before ready_ is set. The promise orders the two threads, so the test sees the
      // finished handle once its wait is over.
      app_ = app;
      ready_.set_value();
      return {};
    });
    // The run blocks until the application ends, so it gets its own thread, and its result is
    // collected through status_ in TearDown() or by the test itself.
    status_ = std::async(std::launch::async, [b = std::move(builder), ctx]() mutable {
      return b.run(std::move(ctx), mac::make_backend());
    });
    ASSERT_EQ(ready_.get_future().wait_for(10s), std::future_status::ready);
    // The windows the backend made, as the fakes recorded them.
    const auto views = fake::calls("setNavigationDelegate:");
    ASSERT_EQ(views.size(), 1u);
    webview_ = views[0].receiver;
    window_ = fake::calls("setContentView:").at(0).receiver;
  }

  void TearDown() override {
    // Collecting the result makes the future invalid. A test that has already waited for the end
    // of the run thus skips this part.
    if (status_.valid()) {
      // The handle is empty when setup never got as far as storing it, and there is nothing to ask
      // to exit then.
      if (app_) app_.exit(0);
      ASSERT_EQ(status_.wait_for(10s), std::future_status::ready);
      (void)status_.get();
    }
    app_ = shell::App();
  }

  // The page at `href` becomes the committed document.
  void commit(const std::string& href) {
    // The address and the delegate message change in one task on the main queue, so the core
    // cannot see the new address without the commit that belongs to it.
    on_main([&] {
      fake::set(webview_, "URL", url(href));
      send<void>(fake::get(webview_, "navigationDelegate"), sel("webView:didCommitNavigation:"),
                 webview_, static_cast<void*>(nullptr));
    });
  }

  // Builds a script message as the web view would hand it over. The host of the calling page is
  // given separately from the committed address, which is what lets a test make the two disagree.
  fake::Obj message(bool main_frame, const std::string& body, const char* origin_host) {
    fake::Obj m = fake::make("WKScriptMessage");
    fake::Obj frame = fake::make("WKFrameInfo");
    fake::Obj origin = fake::make("WKSecurityOrigin");
    fake::set(origin, "protocol", fake::string("https"));
    fake::set(origin, "host", fake::string(origin_host));
    fake::set(frame, "isMainFrame", flag(main_frame));
    fake::set(frame, "securityOrigin", origin);
    fake::set(m, "frameInfo", frame);
    fake::set(m, "body", fake::string(body));
    fake::set(m, "webView", webview_);
    return m;
  }

  void deliver(fake::Obj m, fake::BlockProbe& reply) {
    // The handler is the object the backend registered, taken from the recorded call, so the
    // message takes the same way in as a real one.
    fake::Obj handler =
        as_obj(fake::calls("addScriptMessageHandlerWithReply:contentWorld:name:").at(0).args[0]);
    // The answer can come after this returns. Callers therefore keep the probe alive and wait with
    // settle() before reading it.
    on_main([&] {
      send<void>(handler, sel("userContentController:didReceiveScriptMessage:replyHandler:"),
                 fake::make("WKUserContentController"), m, reply.block());
    });
  }

  Seen seen_;
  std::promise<void> ready_;
  shell::App app_;
  std::future<std::expected<int, std::string>> status_;
  fake::Obj webview_ = nullptr;
  fake::Obj window_ = nullptr;
};

TEST_F(Backend, StartUpShowsTheMainWindowOnItsFirstPage) {
  const auto loads = fake::calls("initWithString:");
  bool first_page = false;
  for (const auto& c : loads) {
    // Other addresses are built during start-up as well, so it is enough that one of them is the
    // configured page. The single load request is checked separately below.
    first_page |= fake::text(as_obj(c.args[0])) == "https://hub.vornix.test/desktop";
  }
  EXPECT_TRUE(first_page);
  EXPECT_EQ(fake::calls("loadRequest:").size(), 1u);
  EXPECT_EQ(fake::calls("makeKeyAndOrderFront:").size(), 1u);
  EXPECT_EQ(fake::calls("setActivationPolicy:").size(), 1u);
  // The notification centre has its delegate before any notification can be clicked.
  EXPECT_EQ(fake::class_name(fake::get(fake::get(fake::class_object("UNUserNotificationCenter"),
                                                 "currentNotificationCenter"),
                                       "delegate")),
            "ShellNotificationDelegate");
}

struct NavCase {
  const char* name;
  bool main_frame;
  bool allow;
  // Whether the navigation hook is expected to be asked at all.
  bool hook;
  // The value handed to the decision handler, where WebKit uses 1 to allow and 0 to cancel.
  long policy;
};

class Navigation : public Backend, public ::testing::WithParamInterface<NavCase> {};

TEST_P(Navigation, HooksDecideOnlyForTheMainFrame) {
  const auto& c = GetParam();
  {
    std::lock_guard lock(seen_.mutex);
    // Set under the lock, as the hook reads it on the other thread, and before the delegate
    // message is sent.
    seen_.allow = c.allow;
  }
  fake::Obj action = fake::make("WKNavigationAction");
  fake::Obj request = fake::make("NSURLRequest");
  fake::set(request, "URL", url("https://hub.vornix.test/acme/chat"));
  fake::set(action, "request", request);
  fake::Obj frame = fake::make("WKFrameInfo");
  fake::set(frame, "isMainFrame", flag(c.main_frame));
  fake::set(action, "targetFrame", frame);
  fake::BlockProbe decision;
  on_main([&] {
    send<void>(fake::get(webview_, "navigationDelegate"),
               sel("webView:decidePolicyForNavigationAction:decisionHandler:"), webview_, action,
               decision.block());
  });
  // WebKit requires the decision handler to be called, and once only. Waiting is not needed, so
  // the decision is made within the delegate message.
  EXPECT_EQ(decision.calls, 1);
  EXPECT_EQ(static_cast<long>(decision.first), c.policy);
  const auto asked = seen_.read(&Seen::navigations);
  if (c.hook) {
    EXPECT_EQ(asked, std::vector<std::string>{"https://hub.vornix.test/acme/chat"});
  } else {
    EXPECT_TRUE(asked.empty());
  }
}

// In the SubFrame case the hook would say no, yet the policy is 1. That can only come out if the
// hook is left out for frames inside the page.
INSTANTIATE_TEST_SUITE_P(Backend, Navigation,
                         ::testing::Values(NavCase{"MainAllowed", true, true, true, 1},
                                           NavCase{"MainCancelled", true, false, true, 0},
                                           NavCase{"SubFrame", false, false, false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Backend, CallFromTheCommittedPageIsAnsweredOnce) {
  // A call is accepted only from the committed page, so without this step it would be refused
  // before it reached the handler.
  commit("https://hub.vornix.test/desktop");
  fake::BlockProbe reply;
  deliver(message(true, R"({"id":7,"cmd":"echo","args":{"a":1}})", "hub.vornix.test"), reply);
  ASSERT_TRUE(settle([&] { return reply.calls > 0; }));
  EXPECT_EQ(reply.calls, 1);
  // The answer is JSON text in the first argument: the id of the call, whether it worked, and the
  // value, here the arguments sent back by the echo command.
  EXPECT_EQ(nlohmann::json::parse(fake::text(as_obj(reply.first))),
            (nlohmann::json{{"id", 7}, {"ok", true}, {"value", {{"a", 1}}}}));
  EXPECT_EQ(reply.second, 0u);
  // The reply block has to outlive the delegate message, so it is copied, and the copy is given up
  // again once the answer is out.
  EXPECT_EQ(reply.copies, 1);
  EXPECT_EQ(reply.disposals, 1);
  EXPECT_EQ(seen_.read(&Seen::commands), std::vector<std::string>{"echo"});
}

TEST_F(Backend, UnhandledCallIsStillAnsweredOnce) {
  commit("https://hub.vornix.test/desktop");
  fake::BlockProbe reply;
  deliver(message(true, R"({"id":8,"cmd":"nothing_here"})", "hub.vornix.test"), reply);
  ASSERT_TRUE(settle([&] { return reply.calls > 0; }));
  EXPECT_EQ(reply.calls, 1);
  // An unknown command is answered in the normal form with a false result, so the page's promise
  // does not stay open.
  EXPECT_EQ(nlohmann::json::parse(fake::text(as_obj(reply.first)))["ok"], false);
  EXPECT_EQ(reply.copies, reply.disposals);
}

struct OriginCase {
  const char* name;
  // Empty means that no page is committed before the call is made.
  std::optional<std::string> committed;
  const char* caller;
};

class Origin : public Backend, public ::testing::WithParamInterface<OriginCase> {};

TEST_P(Origin, CallFromAnotherDocumentIsRefusedWithoutTheHandler) {
  const auto& c = GetParam();
  if (c.committed) commit(*c.committed);
  fake::BlockProbe reply;
  deliver(message(true, R"({"id":3,"cmd":"echo"})", c.caller), reply);
  ASSERT_TRUE(settle([&] { return reply.calls > 0; }));
  EXPECT_EQ(reply.calls, 1);
  // The refusal keeps the id and goes through the ordinary answer, not through the error argument,
  // so the page can match it to its call.
  EXPECT_EQ(nlohmann::json::parse(fake::text(as_obj(reply.first))),
            (nlohmann::json{
                {"id", 3}, {"ok", false}, {"value", "the calling page is not the loaded page"}}));
  EXPECT_TRUE(seen_.read(&Seen::commands).empty());
}

// The host and the committed page disagree in one direction, then in the other, and in the middle
// case there is no committed page to compare with.
INSTANTIATE_TEST_SUITE_P(
    Backend, Origin,
    ::testing::Values(OriginCase{"OtherHost", "https://hub.vornix.test/desktop", "vornix.test"},
                      OriginCase{"NothingCommittedYet", std::nullopt, "hub.vornix.test"},
                      OriginCase{"CommittedElsewhere", "https://example.com/", "hub.vornix.test"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Backend, UndecodableMessageIsRejected) {
  commit("https://hub.vornix.test/desktop");
  fake::BlockProbe reply;
  deliver(message(true, "not json", "hub.vornix.test"), reply);
  ASSERT_TRUE(settle([&] { return reply.calls > 0; }));
  EXPECT_EQ(reply.calls, 1);
  // A text that cannot be read has no id to answer to, so the first argument stays null and the
  // reason goes into the error argument.
  EXPECT_EQ(reply.first, 0u);
  EXPECT_FALSE(fake::text(as_obj(reply.second)).empty());
  EXPECT_TRUE(seen_.read(&Seen::commands).empty());
}

TEST_F(Backend, TrayMenuItemsReachTheTraysHandlerByIdentifier) {
  const auto made = fake::calls("statusItemWithLength:");
  ASSERT_EQ(made.size(), 1u);
  fake::Obj menu = nullptr;
  // Keeps the menu of the last recorded call. The count of two items below confirms that it is the
  // tray's.
  for (const auto& c : fake::calls("setMenu:")) menu = as_obj(c.args[0]);
  ASSERT_NE(menu, nullptr);
  const auto items = fake::menu_items(menu);
  ASSERT_EQ(items.size(), 2u);
  on_main([&] {
    // Each item is triggered through its own target with itself as the sender, which is how the
    // handler learns which one was chosen.
    for (fake::Obj item : items) send<void>(fake::get(item, "target"), sel("chooseItem:"), item);
  });
  ASSERT_TRUE(settle([&] { return seen_.read(&Seen::menu).size() == 2; }));
  EXPECT_EQ(seen_.read(&Seen::menu), (std::vector<std::string>{"open", "quit"}));
}

TEST_F(Backend, UnreadCountBecomesTheDockBadge) {
  fake::Obj tile =
      fake::get(fake::get(fake::class_object("NSApplication"), "sharedApplication"), "dockTile");
  on_main([&] { ASSERT_TRUE(app_.set_badge_count(7).has_value()); });
  EXPECT_EQ(fake::text(fake::get(tile, "badgeLabel")), "7");
  on_main([&] { ASSERT_TRUE(app_.set_badge_count(std::nullopt).has_value()); });
  // Clearing the count must remove the label. A zero or an empty text would not be null and would
  // fail here.
  EXPECT_EQ(fake::get(tile, "badgeLabel"), nullptr);
}

TEST_F(Backend, NotificationClickBecomesAnActivation) {
  fake::Obj centre =
      fake::get(fake::class_object("UNUserNotificationCenter"), "currentNotificationCenter");
  fake::Obj response = fake::make("UNNotificationResponse");
  fake::Obj notification = fake::make("UNNotification");
  fake::Obj request = fake::make("UNNotificationRequest");
  // The request's identifier carries the notification's tag, and this text has to come back
  // unchanged as the activation.
  fake::set(request, "identifier", fake::string("hub://activity?slug=acme&scope=chat&event=E1"));
  fake::set(notification, "request", request);
  fake::set(response, "notification", notification);
  fake::set(response, "actionIdentifier",
            fake::string("com.apple.UNNotificationDefaultActionIdentifier"));
  fake::BlockProbe completion;
  on_main([&] {
    send<void>(fake::get(centre, "delegate"),
               sel("userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:"),
               centre, response, completion.block());
  });
  ASSERT_TRUE(settle([&] { return !seen_.read(&Seen::clicks).empty(); }));
  EXPECT_EQ(seen_.read(&Seen::clicks),
            std::vector<std::string>{"hub://activity?slug=acme&scope=chat&event=E1"});
  // The system waits for this completion block, so it has to be called, and not more than once,
  // even though the click itself is delivered separately.
  EXPECT_EQ(completion.calls, 1);
}

TEST_F(Backend, NotificationSentThroughTheAppIsAnsweredOnce) {
  std::promise<std::expected<void, std::string>> answered;
  shell::Notifications(app_).send(
      shell::Notification{"hub://activity?slug=a&scope=b&event=c", "Title", "Body"}, [&](std::expected<void, std::string> done) { answered.set_value(done); });
  auto blocks = fake::take_kept_blocks();
  ASSERT_EQ(blocks.size(), 1u);
  // A null error stands for success, which is why the result below has a value.
  fake::call_error_block(blocks[0], nullptr);
  // A second delivery would set the promise again and throw, so the callback must run for the
  // first call only.
  fake::call_error_block(blocks[0], nullptr);  // a second call delivers nothing more
  // The kept block belongs to the test once it has been taken, so it is given back here.
  fake::release_block(blocks[0]);
  auto result = answered.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(result.get().has_value());
}

TEST_F(Backend, PermissionQueryAnswersPromptBeforeAnyDecision) {
  using Answer = std::expected<shell::NotificationPermission, std::string>;
  std::promise<Answer> answered;
  shell::Notifications(app_).permission(false, [&](Answer a) { answered.set_value(std::move(a)); });
  auto blocks = fake::take_kept_blocks();
  ASSERT_EQ(blocks.size(), 1u);
  fake::Obj settings = fake::make("UNNotificationSettings");
  fake::set(settings, "authorizationStatus", nullptr);  // 0: not determined
  fake::call_object_block(blocks[0], settings);
  fake::release_block(blocks[0]);
  auto result = answered.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  // An undecided status has to be told apart from a refusal, since in this state the user can
  // still be asked.
  EXPECT_EQ(result.get(), Answer(shell::NotificationPermission::prompt));
}

TEST_F(Backend, UrlEventsOfConfiguredSchemesAreAnnouncedAsDeepLinks) {
  fake::Obj target =
      as_obj(fake::calls("setEventHandler:andSelector:forEventClass:andEventID:").at(0).args[0]);
  // The address with the foreign scheme goes first. If it were let through, it would stand ahead
  // of the real link and the comparison of the whole list would fail.
  for (const char* link : {"https://hub.vornix.test/elsewhere", "zelhub://auth/sso?token=abc"}) {
    fake::Obj event = fake::make("NSAppleEventDescriptor");
    fake::Obj direct = fake::make("NSAppleEventDescriptor");
    fake::set(direct, "stringValue", fake::string(link));
    fake::set(event, "paramDescriptorForKeyword:", direct);
    on_main([&] {
      send<void>(target, sel("handleURLEvent:withReplyEvent:"), event, static_cast<void*>(nullptr));
    });
  }
  ASSERT_TRUE(settle([&] { return !seen_.read(&Seen::deep_links).empty(); }));
  EXPECT_EQ(seen_.read(&Seen::deep_links), std::vector<std::string>{"zelhub://auth/sso?token=abc"});
}

TEST_F(Backend, ApplicationMenuQuitEndsTheRunWithStatusZero) {
  fake::Obj app = fake::get(fake::class_object("NSApplication"), "sharedApplication");
  fake::Obj quit = nullptr;
  // The menu bar has two levels, so the item is looked up by its title in the submenu of each top
  // entry. It stays null when no title matches.
  for (fake::Obj top : fake::menu_items(fake::get(app, "mainMenu"))) {
    for (fake::Obj item : fake::menu_items(fake::get(top, "submenu"))) {
      if (fake::text(fake::get(item, "title")) == "Quit Vornix") quit = item;
    }
  }
  ASSERT_NE(quit, nullptr);
  on_main([&] { send<void>(fake::get(quit, "target"), sel("quitApplication:"), quit); });
  ASSERT_EQ(status_.wait_for(10s), std::future_status::ready);
  // Taking the result here empties the future, so TearDown() does not ask an ended application to
  // exit.
  EXPECT_EQ(status_.get(), (std::expected<int, std::string>(0)));
  // The tray has an item with the same title, so this makes sure that the quit did not go through
  // the tray's handler.
  EXPECT_TRUE(seen_.read(&Seen::menu).empty());
}

TEST_F(Backend, PageEndingItsContentProcessIsReloadedThreeTimesAMinute) {
  fake::clear_calls();
  on_main([&] {
    // Five ends in quick succession fall within one minute: the first three are reloaded and the
    // last two are not, which gives the count of 3.
    for (int i = 0; i < 5; ++i) {
      send<void>(fake::get(webview_, "navigationDelegate"),
                 sel("webViewWebContentProcessDidTerminate:"), webview_);
    }
  });
  EXPECT_EQ(fake::calls("reload").size(), 3u);
}

TEST_F(Backend, ClosedWindowIsReportedDestroyedAndGone) {
  fake::Obj note = fake::make("NSNotification");
  fake::set(note, "object", window_);
  on_main([&] { send<void>(fake::get(window_, "delegate"), sel("windowWillClose:"), note); });
  ASSERT_TRUE(settle([&] { return !seen_.read(&Seen::window_events).empty(); }));
  EXPECT_EQ(seen_.read(&Seen::window_events), std::vector<std::string>{"destroyed"});
  // Starts as true so that the final check can succeed only if the lookup on the main queue really
  // ran and found no window.
  bool has = true;
  on_main([&] { has = app_.get_window("main").has_value(); });
  EXPECT_FALSE(has);
}

}  // namespace
