/*
 * Drives the shell library through its public Builder, Context and App handles on a fake backend,
 * so start-up, threading, page calls, deep links and services run without a real window system.
 * The usual path is to fill a Builder, give it to a Session together with context_with_main, raise
 * platform events through session.fake(), and compare what the hooks saw or the fake recorded.
 * Work posted from other threads waits until drain or drain_for runs it on the test's thread, so
 * the order of event, drain and assertion matters. A few tests call Builder::run directly where
 * the exit status is the point.
 */
#include <shell/fake/fake.hpp>
#include <shell/shell.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using shell::fake::FakeBackend;
using shell::fake::Op;
using shell::fake::Session;

// The shared starting point: one window labelled main. Its URL is also the origin that the
// page-call tests compare calling frames with, so changing it here changes what counts as a
// foreign frame there.
shell::Context context_with_main() {
  shell::Context ctx;
  ctx.identifier = "app.vornix.hub.desktop.test";
  shell::WindowConfig main;
  main.label = "main";
  main.url = "https://hub.vornix.test/desktop";
  main.title = "Larkmoor Hub";
  ctx.windows.push_back(main);
  // The inner braces build the JSON object {"desktop":{"schemes":["zelhub","hub"]}}. The deep-link
  // tests rely on exactly these two schemes: links with others, such as mailto or https, are
  // filtered out.
  ctx.plugins["deep-link"] = {{"desktop", {{"schemes", {"zelhub", "hub"}}}}};
  return ctx;
}

// Dereferences without a check, so it is only for literals known to parse; a bad one would be
// undefined behaviour, not a test failure.
url::Url parse(std::string_view text) {
  return *url::Url::parse(text);
}

// A check has to be installed even when a test does not care about permissions, since without one
// each command is refused before it reaches a handler.
shell::PermissionCheck allow_all() {
  return [](const shell::Invoke&, const shell::GrantTable&) -> std::expected<void, std::string> {
    return {};
  };
}

// The start-up order is read from one list that all the steps append to. A plug-in's init would
// add " with window" if main already existed, so the plain names in the expected list show that
// windows come after all plug-ins.
TEST(Startup, PluginsInitInOrderThenWindowsThenSetup) {
  std::vector<std::string> order;
  shell::Builder builder;
  for (const char* name : {"first", "second"}) {
    shell::Plugin p;
    p.name = name;
    // name is captured by value because the callback runs after the loop has ended; order is
    // captured by reference and is declared before the session that uses it.
    p.init = [&order, name](
                 shell::App& app,
                 const nlohmann::json*) -> std::expected<shell::InitOutcome, std::string> {
      order.push_back(std::string(name) + (app.get_window("main") ? " with window" : ""));
      return shell::InitOutcome::proceed();
    };
    builder.plugin(std::move(p));
  }
  builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
    order.push_back(app.get_window("main") ? "setup with window" : "setup");
    return {};
  });
  Session session(std::move(builder), context_with_main());
  ASSERT_TRUE(session.launched().has_value());
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "setup with window"}));
  auto window = session.fake().window("main");
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->config.title, "Larkmoor Hub");
  // The configured URL counts as committed straight after launch, with no drain needed.
  EXPECT_EQ(window->committed_url->href(), "https://hub.vornix.test/desktop");
}

// An init that returns end_process stops the launch on the spot: later plug-ins are not
// initialised, no window is made and setup is skipped. The plug-in that ended it still gets its
// on_exit, so it can release what init took.
TEST(Startup, PluginEndingTheProcessStopsBeforeAnyWindowOrSetup) {
  bool setup_ran = false;
  bool later_init_ran = false;
  bool exit_ran = false;
  shell::Builder builder;
  shell::Plugin single;
  single.name = "single-instance";
  single.init = [](shell::App&, const nlohmann::json*) {
    // The 0 given here is the status that ended_early reports below.
    return std::expected<shell::InitOutcome, std::string>(shell::InitOutcome::end_process(0));
  };
  single.on_exit = [&](shell::App&) { exit_ran = true; };
  shell::Plugin later;
  later.name = "later";
  later.init = [&](shell::App&, const nlohmann::json*) {
    later_init_ran = true;
    return std::expected<shell::InitOutcome, std::string>(shell::InitOutcome::proceed());
  };
  builder.plugin(std::move(single)).plugin(std::move(later));
  builder.setup([&](shell::App&) -> std::expected<void, std::string> {
    setup_ran = true;
    return {};
  });
  Session session(std::move(builder), context_with_main());
  EXPECT_EQ(session.ended_early(), 0);
  EXPECT_FALSE(setup_ran);
  EXPECT_FALSE(later_init_ran);
  EXPECT_TRUE(exit_ran);
  EXPECT_FALSE(session.fake().window("main").has_value());
}

// Three stages that can fail, each in its own block: a plug-in's init, the creation of a window
// and the setup step. None of them throws; the caller sees an error text or status 101.
TEST(Startup, FailuresAreReportedNotThrown) {
  {
    shell::Builder builder;
    shell::Plugin broken;
    broken.name = "logging";
    broken.init = [](shell::App&, const nlohmann::json*) {
      return std::expected<shell::InitOutcome, std::string>(std::unexpected("no log folder"));
    };
    builder.plugin(std::move(broken));
    Session session(std::move(builder), context_with_main());
    ASSERT_FALSE(session.launched().has_value());
    // The plug-in's own message is prefixed with its name, so a log line tells which one failed.
    EXPECT_EQ(session.launched().error(), "plugin logging: no log folder");
  }
  {
    // A window that cannot be created: the setup step never runs, status 101.
    bool setup_ran = false;
    shell::Builder builder;
    builder.setup([&](shell::App&) -> std::expected<void, std::string> {
      setup_ran = true;
      return {};
    });
    // The failure has to be armed before the launch, so the backend is made here and handed to
    // run.
    auto fake = std::make_shared<FakeBackend>();
    fake->fail(Op::create_window);
    auto status = builder.run(context_with_main(), fake);
    EXPECT_EQ(status, 101);
    EXPECT_FALSE(setup_ran);
  }
  {
    shell::Builder builder;
    builder.setup([](shell::App&) -> std::expected<void, std::string> {
      return std::unexpected("tray failed");
    });
    Session session(std::move(builder), context_with_main());
    // A failed setup is already visible as the exit status before finish is called, and finish
    // returns the same value.
    EXPECT_EQ(session.exit_status(), 101);
    EXPECT_EQ(session.finish(), 101);
  }
}

// Covers the three outcomes of run_on_main_thread: run in place, queued, or refused with
// loop_gone.
TEST(RunOnMainThread, RunsAtOnceOnMainPostsElsewhereAndFailsWhenTheLoopIsGone) {
  Session session(shell::Builder{}, context_with_main());
  auto app = session.app();
  int ran = 0;
  ASSERT_TRUE(app.run_on_main_thread([&] { ++ran; }).has_value());
  EXPECT_EQ(ran, 1);  // at once, no queue

  std::thread::id ran_on;
  std::thread([&] {
    EXPECT_FALSE(app.on_main_thread());
    // Success here only means that the work was queued. The assignment to ran_on happens later, in
    // the drain, which is why the thread id is compared after it.
    ASSERT_TRUE(app.run_on_main_thread([&] { ran_on = std::this_thread::get_id(); }).has_value());
  }).join();
  // One call is waiting, and drain returns how many it ran. A count of 2 would mean that the
  // earlier call from the main thread had been queued as well.
  EXPECT_EQ(session.fake().pending(), 1u);
  EXPECT_EQ(session.fake().drain(), 1u);
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // The call is made from another thread on purpose: on the main thread the function would run in
  // place and never meet the failing post.
  session.fake().fail(Op::post);
  std::thread([&] {
    auto r = app.run_on_main_thread([] {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, shell::ErrorCode::loop_gone);
  }).join();
  session.fake().succeed(Op::post);

  EXPECT_EQ(session.finish(), 0);
  // After finish even the main thread is refused, and ran stays at 1 because the function is
  // dropped, not run.
  auto gone = app.run_on_main_thread([&] { ++ran; });
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, shell::ErrorCode::loop_gone);
  EXPECT_EQ(ran, 1);
}

// Window requests are refused off the main thread rather than being queued, unlike
// run_on_main_thread. Labels are matched with case, so Main does not find main.
TEST(Handles, WindowRequestsAreMainThreadOnlyAndRecorded) {
  Session session(shell::Builder{}, context_with_main());
  auto app = session.app();
  auto window = app.get_window("main");
  ASSERT_TRUE(window.has_value());
  EXPECT_FALSE(app.get_window("Main").has_value());

  std::thread([&] {
    auto r = window->show();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, shell::ErrorCode::not_main_thread);
  }).join();

  // The failing request is still recorded, and the one after it goes ahead: an error in unminimize
  // does not stop set_focus.
  session.fake().fail(Op::unminimize);
  EXPECT_TRUE(window->show().has_value());
  EXPECT_FALSE(window->unminimize().has_value());
  EXPECT_TRUE(window->set_focus().has_value());
  auto requests = session.fake().requests();
  // Only the last three entries are compared, so requests made during start-up do not matter.
  EXPECT_EQ(std::vector<std::string>(requests.end() - 3, requests.end()),
            (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
}

// A plug-in's navigation hook can veto a target, and the page changes only once the queue is
// drained. Both hook calls come before Started, and the vetoed target gets no page-load events at
// all.
TEST(Handles, NavigationAsksTheHooksAndCommitsWithPageLoads) {
  std::vector<std::string> events;
  shell::Builder builder;
  shell::Plugin guard;
  guard.name = "guard";
  guard.on_navigation = [&](shell::WebView view, const url::Url& target,
                            const shell::NavigationInfo&) {
    events.push_back("hook " + view.label() + " " + target.host());
    // Returning false refuses the navigation; true lets it go on.
    return target.host() != "elsewhere.test";
  };
  builder.plugin(std::move(guard));
  builder.on_page_load([&](shell::WebView, shell::PageLoadPhase phase) {
    events.push_back(shell::to_string(phase));
  });
  Session session(std::move(builder), context_with_main());
  auto view = session.app().get_webview("main");
  ASSERT_TRUE(view.has_value());

  // navigate reports success even though the hook refuses this target, so its result must not be
  // read as the page having loaded.
  ASSERT_TRUE(view->navigate(parse("https://elsewhere.test/x")).has_value());
  ASSERT_TRUE(view->navigate(parse("https://hub.vornix.test/other")).has_value());
  EXPECT_EQ(view->url()->href(), "https://hub.vornix.test/desktop");  // nothing committed yet
  // The accepted navigation is committed during this drain, which is also when Started and
  // Finished are reported.
  session.fake().drain();
  EXPECT_EQ(events, (std::vector<std::string>{"hook main elsewhere.test",
                                              "hook main hub.vornix.test", "Started", "Finished"}));
  EXPECT_EQ(view->url()->href(), "https://hub.vornix.test/other");
}

// Follows a window that the user closes: its handlers see close_requested, then destroyed, and the
// exit called in the second sets the status.
TEST(Handles, DestroyedWindowDisappearsAndItsHandlersRun) {
  shell::Builder builder;
  std::vector<shell::WindowEventKind> seen;
  builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
    auto window = app.get_window("main");
    if (!window) return std::unexpected("no main window");
    // Handlers can be attached in setup because the configured windows already exist by then.
    auto attached = window->on_window_event([&seen](shell::Window w, const shell::WindowEvent& e) {
      seen.push_back(e.kind);
      if (e.kind == shell::WindowEventKind::destroyed) w.app().exit(0);
    });
    if (!attached) return std::unexpected(attached.error().message);
    return {};
  });
  Session session(std::move(builder), context_with_main());
  // A handle kept beyond the life of its window. It stays usable as an object, and the request
  // further down answers not_found.
  auto window = *session.app().get_window("main");
  session.fake().user_close("main");
  EXPECT_EQ(seen, (std::vector<shell::WindowEventKind>{shell::WindowEventKind::close_requested,
                                                       shell::WindowEventKind::destroyed}));
  EXPECT_FALSE(session.app().get_window("main").has_value());
  auto stale = window.show();
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code, shell::ErrorCode::not_found);
  EXPECT_EQ(session.exit_status(), 0);
  EXPECT_TRUE(session.fake().quit_requested());
}

// Walks a tray icon through creation, lookup, updates, menu events and the ways it can be refused.
TEST(Tray, CreatedFoundByIdUpdatedAndMenuEventsDispatched) {
  std::vector<std::string> clicks;
  Session session(shell::Builder{}, context_with_main());
  auto app = session.app();
  shell::TrayIconSpec spec;
  spec.id = "hub";
  spec.tooltip = "Vornix";
  spec.menu.items = {{"open", "Open Vornix"}, {"quit", "Quit Vornix"}};
  spec.on_menu_event = [&](shell::App, const shell::MenuEvent& e) { clicks.push_back(e.id); };
  ASSERT_TRUE(app.create_tray(spec).has_value());
  // The same specification is refused the second time because the identifier hub is taken.
  EXPECT_FALSE(app.create_tray(spec).has_value());  // one icon per identifier

  auto tray = app.tray_by_id("hub");
  ASSERT_TRUE(tray.has_value());
  EXPECT_FALSE(app.tray_by_id("Hub").has_value());
  ASSERT_TRUE(tray->set_tooltip("3").has_value());
  ASSERT_TRUE(tray->set_title("3").has_value());
  // The title is set to fail just before it is cleared, so the record read next still has the last
  // value that got through, "3".
  session.fake().fail(Op::tray_title);
  EXPECT_FALSE(tray->set_title(std::nullopt).has_value());
  auto record = session.fake().tray("hub");
  EXPECT_EQ(record->tooltip, "3");
  EXPECT_EQ(record->title, "3");
  EXPECT_EQ(record->spec.menu.items.at(1).label, "Quit Vornix");

  session.fake().fire_menu_event("hub", "quit");
  // The event names an icon that does not exist, so nothing is added to clicks although "open" is
  // a known item of the other icon.
  session.fake().fire_menu_event("other", "open");
  EXPECT_EQ(clicks, std::vector<std::string>{"quit"});

  shell::TrayIconSpec malformed;
  malformed.id = "bad";
  // A 32 by 32 image has 1024 pixels, so 10 bytes cannot hold it even at one byte per pixel; the
  // icon is refused for its size.
  malformed.icon = shell::Image{32, 32, std::vector<std::uint8_t>(10)};
  EXPECT_FALSE(app.create_tray(malformed).has_value());
  session.fake().fail(Op::create_tray);
  spec.id = "second";
  // The identifier is new and the data is fine, so this fails only because of the backend. The
  // lookup that follows shows that a failed icon is not left registered.
  EXPECT_FALSE(app.create_tray(spec).has_value());
  EXPECT_FALSE(app.tray_by_id("second").has_value());
}

// A page command reaches the handler only after a permission check has passed it. The handler's
// counter spans both blocks: 0 after the first, 1 at the end, although three calls are made in
// all.
TEST(Invoke, EveryCallPassesThePermissionCheckFirst) {
  int handled = 0;
  auto handler = [&](shell::Invoke& call) {
    // Returning false means that the command is not this handler's; returning true claims it and
    // makes the handler responsible for the answer.
    if (call.command != "desktop_ready") return false;
    ++handled;
    call.responder.resolve(call.url ? call.url->href() : "no url");
    return true;
  };
  {
    // No check installed: nothing reaches the handler.
    shell::Builder builder;
    builder.invoke_handler(handler);
    Session session(std::move(builder), context_with_main());
    auto answer = session.fake().fire_invoke("main", "desktop_ready")->answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    // With no check installed the default is refusal, so forgetting to install one closes the door
    // instead of opening it.
    EXPECT_EQ(answer->value, "command not allowed");
    EXPECT_EQ(handled, 0);
  }
  {
    shell::Builder builder;
    builder.invoke_handler(handler);
    builder.permission_check(
        [](const shell::Invoke& call,
           const shell::GrantTable& grants) -> std::expected<void, std::string> {
          // An empty expected value lets the call through; the text of an error goes back to the
          // page as the answer, as the desktop_unread call below shows.
          if (grants.commands.contains(call.command)) return {};
          return std::unexpected("not allowed by the grant table");
        });
    auto ctx = context_with_main();
    // The entry is empty, but the check above only asks whether the key is there, so that is
    // enough to grant the command.
    ctx.security.grant_table.commands["desktop_ready"] = {};
    Session session(std::move(builder), ctx);
    auto& fake = session.fake();
    auto ok = fake.fire_invoke("main", "desktop_ready")->answer();
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(ok->ok);
    EXPECT_EQ(ok->value, "https://hub.vornix.test/desktop");
    EXPECT_EQ(fake.fire_invoke("main", "desktop_unread")->answer()->value,
              "not allowed by the grant table");
    EXPECT_EQ(handled, 1);
  }
}

// One door for every backend: a call from a frame that is not on the committed document's origin
// is answered like on the real platforms and never reaches the permission check or a handler.
TEST(Invoke, CallFromAForeignFrameIsRefusedBeforeTheCheck) {
  // Declares one row of the table: what the window has loaded and which origin the call claims to
  // come from.
  struct Case {
    const char* name;
    std::optional<std::string> committed;  // nullopt: nothing committed yet
    std::string frame;                     // the calling frame's origin
  };
  // The first three rows differ from the loaded page in host, port and scheme alone, so each part
  // of the origin must be compared. The text null is how an opaque origin is written. With nothing
  // committed there is no page to match, so even the hub's own origin is refused.
  const Case cases[] = {
      {"AnotherSite", "https://hub.vornix.test/desktop", "https://vornix.test"},
      {"AnotherPort", "https://hub.vornix.test/desktop", "https://hub.vornix.test:8443"},
      {"AnotherScheme", "https://hub.vornix.test/desktop", "http://hub.vornix.test"},
      {"OpaqueFrame", "https://hub.vornix.test/desktop", "null"},
      {"NothingCommitted", std::nullopt, "https://hub.vornix.test"},
      {"AssetPageAndHubFrame", "app://localhost/offline.html", "https://hub.vornix.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int checked = 0;
    int handled = 0;
    shell::Builder builder;
    builder.permission_check(
        [&](const shell::Invoke&, const shell::GrantTable&) -> std::expected<void, std::string> {
          ++checked;
          return {};
        });
    builder.invoke_handler([&](shell::Invoke& call) {
      ++handled;
      call.responder.resolve(nullptr);
      return true;
    });
    Session session(std::move(builder), context_with_main());
    auto& fake = session.fake();
    // Whatever the launch left in the queue runs first, before the test sets the committed URL by
    // hand.
    fake.drain();
    fake.set_committed_url("main", c.committed ? url::Url::parse(*c.committed) : std::nullopt);
    auto record = fake.fire_invoke_from("main", c.frame, "desktop_ready");
    ASSERT_TRUE(record->answer().has_value());
    EXPECT_FALSE(record->answer()->ok);
    EXPECT_EQ(record->answer()->value, "the calling page is not the loaded page");
    // Exactly one answer: a refusal must not be followed by a second reply from further down the
    // path.
    EXPECT_EQ(record->answer_count(), 1);
    EXPECT_EQ(checked, 0);
    EXPECT_EQ(handled, 0);

    // The committed document's own frame gets through, whatever its path.
    if (c.committed) {
      // fire_invoke names no frame and calls as the committed document, so it passes for the
      // offline page as well as for the hub. The row with nothing committed has no such frame and
      // is skipped.
      auto own = fake.fire_invoke("main", "desktop_ready")->answer();
      ASSERT_TRUE(own.has_value());
      EXPECT_TRUE(own->ok) << own->value.dump();
      EXPECT_EQ(handled, 1);
    }
  }
}

// Covers what a page gets when nobody handles its command, when a handler claims it but stays
// silent, and when the answer comes after the window has gone.
TEST(Invoke, UnhandledPluginAndLateAnswers) {
  shell::Builder builder;
  builder.permission_check(allow_all());
  std::promise<shell::Responder> parked;
  builder.invoke_handler([&](shell::Invoke& call) {
    if (call.command == "slow") {
      // Stores a copy of the responder outside the handler. As long as that copy exists the call
      // stays open, so slow has no answer yet when it is checked below.
      parked.set_value(call.responder);
      return true;
    }
    // Keeps no copy of the responder, so the call is closed with "command produced no answer"
    // instead of leaving the page waiting.
    if (call.command == "forgets") return true;  // handled, never answered
    return false;
  });
  builder.plugin(shell::process_service());
  Session session(std::move(builder), context_with_main());
  auto& fake = session.fake();

  // Both handler results of false and unknown plug-ins end in the same "not found" answer, which
  // repeats the command as it was sent.
  EXPECT_EQ(fake.fire_invoke("main", "desktop_unreadcount")->answer()->value,
            "Command desktop_unreadcount not found");
  EXPECT_EQ(fake.fire_invoke("main", "plugin:nobody|x")->answer()->value,
            "Command plugin:nobody|x not found");
  EXPECT_EQ(fake.fire_invoke("main", "forgets")->answer()->value, "command produced no answer");

  auto exit = fake.fire_invoke("main", "plugin:process|exit", {{"code", 3}});
  EXPECT_TRUE(exit->answer()->ok);
  // The status comes from the code argument of the page's call. The session goes on working after
  // it, so the rest of the test can still send commands.
  EXPECT_EQ(session.exit_status(), 3);

  auto slow = fake.fire_invoke("main", "slow");
  auto responder = parked.get_future().get();
  EXPECT_FALSE(slow->answer().has_value());
  fake.user_close("main");  // the view goes away first
  // The answer is given from another thread and after the window was closed, and it must still
  // arrive, once.
  std::thread([responder] { responder.resolve(1); }).join();
  EXPECT_EQ(slow->wait(1s)->value, 1);
  EXPECT_EQ(slow->answer_count(), 1);
  // A closed window's page is no page: its calls never reach a handler.
  EXPECT_EQ(fake.fire_invoke("main", "forgets")->answer()->value,
            "the calling page is not the loaded page");

  // Malformed page messages are dropped without an answer and without harm.
  auto malformed = fake.fire_ipc_message("main", "{not json");
  EXPECT_FALSE(malformed->answer().has_value());
  // A message that is not JSON cannot be answered, as it names no call; the reason is kept on the
  // record instead.
  EXPECT_EQ(malformed->refusal(), "message is not JSON");
}

// State is looked up by type and can be added once: a second manage returns false and leaves the
// first object in place, so pointers to it stay good.
TEST(State, ManagedByTypeOnce) {
  struct Counter {
    // Atomic because another thread writes it below while the test's thread reads it later.
    std::atomic<int> value{0};
  };
  Session session(shell::Builder{}, context_with_main());
  auto app = session.app();
  EXPECT_EQ(app.try_state<Counter>(), nullptr);
  EXPECT_TRUE(app.manage<Counter>());
  EXPECT_FALSE(app.manage<Counter>());
  auto* first = app.try_state<Counter>();
  ASSERT_NE(first, nullptr);
  std::thread([app] { app.state<Counter>().value = 7; }).join();
  EXPECT_EQ(first->value.load(), 7);
  // The same address after the write from the other thread shows that state hands out the stored
  // object, not a copy.
  EXPECT_EQ(&app.state<Counter>(), first);
}

std::vector<std::string> hrefs(const std::vector<url::Url>& links) {
  std::vector<std::string> out;
  for (const auto& link : links) out.push_back(link.href());
  return out;
}

// Start-up links are kept for the program to ask for, while later links are delivered to the
// callback. Both go through the same filter, which keeps the configured schemes only and compares
// them without regard to case.
TEST(DeepLinks, StartupLinksFromArgumentsAndLaterLinksParsedWhereTheyEnter) {
  // One inner list per delivery, so the test can tell one call with two links from two calls.
  // Start-up links do not show up here; they are read through startup_links.
  std::vector<std::vector<std::string>> deliveries;
  shell::Builder builder;
  builder.plugin(shell::deep_link_service());
  // Of these four arguments two are links of the configured schemes; the flag and the mailto
  // address are left out of the start-up list.
  builder.args({"--flag", "ZelHub://auth/sso?token=t", "mailto:x@y", "hub://open?path=/a"});
  builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
    app.state<shell::DeepLinks>().on_links(
        [&](const std::vector<url::Url>& links) { deliveries.push_back(hrefs(links)); });
    return {};
  });
  Session session(std::move(builder), context_with_main());
  auto app = session.app();
  auto* links = app.try_state<shell::DeepLinks>();
  ASSERT_NE(links, nullptr);
  ASSERT_TRUE(links->startup_links().has_value());
  EXPECT_EQ(hrefs(*links->startup_links()),
            (std::vector<std::string>{"zelhub://auth/sso?token=t", "hub://open?path=/a"}));

  std::thread([app, links] {
    // Only the hub link survives: the program path is not a link and https is not a configured
    // scheme.
    links->announce(app, {"/usr/bin/app", "hub://open?path=/b", "https://x.test/"});
    // No link at all, so nothing is posted.
    links->announce(app, {"nothing-here"});
    // One link that is not a URL drops its whole delivery.
    links->announce(app, {"hub://open?path=/c", "HUB://a b"});
  }).join();
  EXPECT_TRUE(deliveries.empty());  // delivered on the main thread
  // Three announcements were made but only one delivery was queued: the second had no link and the
  // third was dropped whole because of its malformed one.
  EXPECT_EQ(session.fake().drain(), 1u);
  EXPECT_EQ(deliveries, std::vector<std::vector<std::string>>{{"hub://open?path=/b"}});

  // The platform's URL events (macOS) reach the same service, which keeps its schemes only.
  session.fake().fire_url_event("https://x.test/");
  // The event before this one has a foreign scheme and is filtered out, so only this link adds a
  // delivery.
  session.fake().fire_url_event("zelhub://auth/sso?token=u");
  session.fake().drain();
  EXPECT_EQ(deliveries, (std::vector<std::vector<std::string>>{{"hub://open?path=/b"},
                                                               {"zelhub://auth/sso?token=u"}}));

  // What a restart hands the new program: the arguments that are not links.
  EXPECT_EQ(links->without_links({"--flag", "ZelHub://auth/sso?token=t", "mailto:x@y"}),
            (std::vector<std::string>{"--flag", "mailto:x@y"}));
}

// Tells three start-up situations apart: no service, no links, and links that had to be dropped.
TEST(DeepLinks, StartupArgumentsDecideTheStartupList) {
  {
    Session session(shell::Builder{}, context_with_main());
    EXPECT_EQ(session.app().try_state<shell::DeepLinks>(), nullptr);
  }
  struct Case {
    std::vector<std::string> args;
    // Empty optional and empty list are different answers: nullopt means that no argument was a
    // link, an empty list that there were links but one of them did not parse.
    std::optional<std::vector<std::string>> startup;
  };
  for (const Case& c : {
           Case{{"--verbose", "https://x.test/"}, std::nullopt},
           // A start-up link that is not a URL drops the start-up list whole.
           Case{{"hub://open?path=/a", "zelhub://a b"}, std::vector<std::string>{}},
       }) {
    shell::Builder builder;
    builder.plugin(shell::deep_link_service());
    builder.args(c.args);
    Session session(std::move(builder), context_with_main());
    const auto* links = session.app().try_state<shell::DeepLinks>();
    ASSERT_NE(links, nullptr);
    const auto& startup = links->startup_links();
    // Converts the links to text but keeps the difference between no list and an empty one, which
    // a plain vector would lose.
    EXPECT_EQ(startup ? std::optional(hrefs(*startup)) : std::nullopt, c.startup);
  }
}

// Takes the opener, the badge and the notifications through success, failure and use after the
// application has ended, on one session.
TEST(Services, OpenerBadgeAndNotificationsAreRecordedAndCanFail) {
  shell::Builder builder;
  Session session(std::move(builder), context_with_main());
  auto app = session.app();
  auto& fake = session.fake();

  const shell::Opener opener(app);
  EXPECT_TRUE(opener.open_url("https://elsewhere.test/").has_value());
  fake.fail(Op::open_url, "no default browser");
  auto failed = opener.open_url("https://elsewhere.test/2");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "no default browser");
  // The failed call is not in the list: the fake records only links that it really opened.
  EXPECT_EQ(fake.opened_urls(), std::vector<std::string>{"https://elsewhere.test/"});
  fake.succeed(Op::open_url);
  for (const char* refused :
       {"file:///etc/passwd", "zelhub://auth/sso?token=x", "javascript:1", "not a url"}) {
    auto r = opener.open_url(refused);
    ASSERT_FALSE(r.has_value()) << refused;
    // These are refused for their form, before the backend is asked; the count of 2 checked below
    // covers only the https and mailto links.
    EXPECT_EQ(r.error().code, shell::ErrorCode::invalid_argument);
  }
  EXPECT_TRUE(opener.open_url("mailto:someone@vornix.test").has_value());
  EXPECT_EQ(fake.opened_urls().size(), 2u);

  ASSERT_TRUE(app.get_window("main")->set_badge_count(9999).has_value());
  ASSERT_TRUE(app.set_badge_count(std::nullopt).has_value());
  fake.fail(Op::badge);
  EXPECT_FALSE(app.set_badge_count(1).has_value());
  // Window and application set the same badge, so both calls are in one history. The refused value
  // 1 is missing from it.
  EXPECT_EQ(fake.badge_history(), (std::vector<std::optional<std::int64_t>>{9999, std::nullopt}));

  const shell::Notifications notifications(app);
  std::vector<std::string> outcomes;
  notifications.send({"hub://activity/1", "Title", "Body"}, [&](std::expected<void, std::string> r) {
    outcomes.push_back(r ? "ok" : r.error());
  });
  // From here on the fake records notifications but does not call back, so "late" must not turn up
  // in outcomes while the record still grows to 2.
  fake.set_notify_answer(FakeBackend::Answer::never);
  notifications.send({"hub://activity/2", "T", "B"}, [&](auto) { outcomes.push_back("late"); });
  EXPECT_EQ(outcomes, std::vector<std::string>{"ok"});
  EXPECT_EQ(fake.notifications().size(), 2u);

  std::string tag;
  notifications.on_activated([&](const std::string& t) { tag = t; });
  fake.fire_notification_activated("hub://activity/1");
  EXPECT_EQ(tag, "hub://activity/1");

  // Handles outlive the application: every request then answers that it has ended.
  EXPECT_EQ(session.finish(), 0);
  // The count is taken after finish, to show that the send below does not reach the backend.
  const std::size_t sent = fake.notifications().size();
  std::vector<std::string> late;
  notifications.send({"hub://activity/3", "T", "B"}, [&](std::expected<void, std::string> r) {
    late.push_back(r ? "ok" : r.error());
  });
  // The callbacks still run after the end, with an error, so a caller waiting for a permission
  // answer is not left hanging.
  notifications.permission(true, [&](auto r) { late.push_back(r ? "answer" : r.error()); });
  EXPECT_EQ(late, (std::vector<std::string>{"the application has ended", "the application has ended"}));
  EXPECT_EQ(fake.notifications().size(), sent);
  EXPECT_EQ(notifications.remove_all().error().code, shell::ErrorCode::loop_gone);
  EXPECT_EQ(opener.open_url("https://elsewhere.test/3").error().code, shell::ErrorCode::loop_gone);
  EXPECT_EQ(fake.opened_urls().size(), 2u);
}

// The scripts given to a window follow from the registered plug-ins and their order. The opener
// adds one only when it is told to open links externally; registered plainly it adds none.
TEST(Services, PageScriptsAreWhatTheRegisteredPluginsHandOverInOrder) {
  using World = shell::PageScript::World;
  shell::Plugin notifications;
  notifications.name = "notification";
  notifications.page_scripts = {{World::page, "window.n = 1;"}};
  struct Case {
    const char* name;
    std::vector<shell::Plugin> plugins;
    std::vector<World> worlds;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"opener that navigates", {shell::opener_service()}, {}},
      {"opener that hands links out",
       {shell::opener_service({.open_links_externally = true})},
       {World::bridge}},
      {"both", {notifications, shell::opener_service({true})}, {World::page, World::bridge}},
  };
  for (const auto& c : cases) {
    shell::Builder builder;
    // Copies each plug-in, since the rows are const and the builder takes its own.
    for (const auto& plugin : c.plugins) builder.plugin(plugin);
    Session session(std::move(builder), context_with_main());
    const auto scripts = session.fake().window("main")->page_scripts;
    std::vector<World> worlds;
    for (const auto& script : scripts) worlds.push_back(script.world);
    // Compares the worlds in order, which checks the number of scripts as well as their sequence.
    EXPECT_EQ(worlds, c.worlds) << c.name;
    for (const auto& script : scripts) {
      // Each script is its owner's own text: the plug-in's as given, the opener's link script.
      if (script.world == World::page) {
        EXPECT_EQ(script.source, "window.n = 1;") << c.name;
      } else {
        EXPECT_NE(script.source.find("plugin:opener|open_url"), std::string::npos) << c.name;
      }
    }
    EXPECT_EQ(session.finish(), 0);
  }
}

// A window's page is reloaded after its process ends, up to three times within a minute; the
// fourth end is left to the handler. The steps below then check what resets that count.
TEST(Services, WebContentThatKeepsEndingIsReloadedThreeTimesAMinutePerWindow) {
  shell::Context ctx = context_with_main();
  shell::WindowConfig second = ctx.windows.front();
  // Same settings under a second label, to show that the count belongs to a window and not to the
  // application.
  second.label = "second";
  ctx.windows.push_back(second);
  std::vector<std::string> seen;
  shell::Builder builder;
  builder.on_web_process_ended(
      [&](const shell::WebView& view, shell::WebProcessEnd reason, bool reloaded) {
        seen.push_back(view.label() + " " + shell::to_string(reason) +
                       (reloaded ? " reloaded" : " left"));
      });
  Session session(std::move(builder), ctx);
  auto& fake = session.fake();
  EXPECT_TRUE(fake.fire_web_process_ended("main", shell::WebProcessEnd::crashed));
  EXPECT_TRUE(fake.fire_web_process_ended("main", shell::WebProcessEnd::memory));
  EXPECT_TRUE(fake.fire_web_process_ended("main"));
  // Fourth end within the minute, so it reports false and the reload count stays at 3. The handler
  // is still called, with "left".
  EXPECT_FALSE(fake.fire_web_process_ended("main"));
  EXPECT_EQ(fake.window("main")->reloads, 3);
  // Another window's page has its own count.
  EXPECT_TRUE(fake.fire_web_process_ended("second"));
  EXPECT_EQ(seen, (std::vector<std::string>{"main crashed reloaded", "main memory reloaded",
                                            "main crashed reloaded", "main crashed left",
                                            "second crashed reloaded"}));
  // A page the program asks for starts afresh.
  ASSERT_TRUE(session.app().get_webview("main")->navigate(parse("https://hub.vornix.test/x")));
  // The budget was used up before the navigation; three more reloads followed by a refusal show
  // that it was reset in full.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fake.fire_web_process_ended("main")) << i;
  EXPECT_FALSE(fake.fire_web_process_ended("main"));
  // A window made again under the same label starts afresh.
  fake.user_close("main");
  ASSERT_TRUE(fake.create_window(ctx.windows.front()).has_value());
  EXPECT_TRUE(fake.fire_web_process_ended("main"));
  // A reload the backend refuses is no reload: the page is the handler's to replace.
  fake.fail(Op::reload);
  seen.clear();
  EXPECT_FALSE(fake.fire_web_process_ended("main"));
  EXPECT_EQ(seen, std::vector<std::string>{"main crashed left"});
  EXPECT_EQ(session.finish(), 0);
}

// One row: what happens between the report of a hang and the check that judges it, and what should
// come of it.
struct HangCase {
  const char* name;
  // What the engine reports after the process stopped answering, before the check runs.
  std::function<void(FakeBackend&)> meanwhile;
  std::size_t checks;  // one per report of no answer
  // Processes that the shell ended itself; a crash during the wait is not counted.
  int ended_by_shell;
  // Expected handler calls. Each of them is a reload, so the size of this list is also the
  // expected reload count.
  std::vector<std::string> seen;
};

// A hang report schedules a check, and only a page still silent at that check is ended and
// reloaded. An answer or a crash in between makes the check do nothing.
TEST(Services, WebContentThatStaysUnresponsiveForTheLimitIsEndedAndReloaded) {
  const HangCase cases[] = {
      {"hangs", [](FakeBackend&) {}, 1, 1, {"hung reloaded"}},
      {"answers again in time",
       [](FakeBackend& fake) { fake.fire_web_process_responsive("main", true); }, 1, 0, {}},
      {"crashes meanwhile",
       [](FakeBackend& fake) { (void)fake.fire_web_process_ended("main"); }, 1, 0,
       {"crashed reloaded"}},
      {"stops answering again: only the latest check counts",
       [](FakeBackend& fake) {
         fake.fire_web_process_responsive("main", true);
         fake.fire_web_process_responsive("main", false);
       },
       2, 1, {"hung reloaded"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    shell::Builder builder;
    // With a limit of zero the check is due at once, yet it waits in the queue until the drain
    // below, so meanwhile runs before it without any timing in the test.
    builder.web_process_hang_limit(0ms);
    builder.on_web_process_ended([&](const shell::WebView&, shell::WebProcessEnd reason,
                                     bool reloaded) {
      seen.push_back(std::string(shell::to_string(reason)) + (reloaded ? " reloaded" : " left"));
    });
    Session session(std::move(builder), context_with_main());
    auto& fake = session.fake();
    fake.fire_web_process_responsive("main", false);
    c.meanwhile(fake);
    // Every check made has run on the main thread.
    std::size_t ran = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Waits until the expected number of checks has run, even those that find nothing to do. The
    // 60 seconds only bound a run that goes wrong; a normal one leaves as soon as the count is
    // reached.
    while (ran < c.checks && std::chrono::steady_clock::now() < deadline) {
      ran += fake.drain_for(1s);
    }
    ASSERT_EQ(ran, c.checks) << c.name;
    const auto window = fake.window("main");
    // In the last row two checks run but only one process is ended: the first was overtaken by the
    // answer, and the second belongs to the later hang.
    EXPECT_EQ(window->ended_processes, c.ended_by_shell) << c.name;
    EXPECT_EQ(window->reloads, static_cast<int>(c.seen.size())) << c.name;
    EXPECT_EQ(seen, c.seen) << c.name;
    EXPECT_EQ(session.finish(), 0);
  }
}

// A hung page nobody touches: the engine reports nothing, so the shell's own probes find it. A
// page that answers them is left alone however long it runs.
TEST(Services, WebContentThatLeavesTheProbesUnansweredIsEndedAndReloaded) {
  // The same set-up is run with a page that ignores probes and with one that answers them, so that
  // only the answer can explain the difference.
  for (const bool answers : {false, true}) {
    std::vector<std::string> seen;
    shell::Builder builder;
    // A short interval gets many probe rounds into a short test, and the zero limit has a silent
    // page ended without further waiting.
    builder.web_process_probe_interval(10ms).web_process_hang_limit(0ms);
    builder.on_web_process_ended([&](const shell::WebView&, shell::WebProcessEnd reason,
                                     bool reloaded) {
      seen.push_back(std::string(shell::to_string(reason)) + (reloaded ? " reloaded" : " left"));
    });
    auto fake = std::make_shared<FakeBackend>();
    // Set before the session exists, because probing can begin as soon as it is launched.
    fake->answer_probes = answers;
    Session session(std::move(builder), context_with_main(), fake);
    // Rounds go on until the hang is handled, or for a good many probes of a page that answers.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      (void)fake->drain_for(100ms);
      const auto window = fake->window("main");
      // An answering page is watched for at least 20 probes; a silent one only until its first
      // reload.
      if (answers ? window->probes >= 20 : window->reloads > 0) break;
    }
    const auto window = fake->window("main");
    if (answers) {
      EXPECT_GE(window->probes, 20);
      EXPECT_EQ(window->ended_processes, 0);
      EXPECT_TRUE(seen.empty());
    } else {
      // A probe out, judged unanswered a round later, the process ended at the limit and the
      // page reloaded; the reloaded page is probed afresh, so more rounds may have followed.
      EXPECT_GE(window->probes, 1);
      EXPECT_GE(window->reloads, 1);
      // Compared with each other rather than with 1, since further rounds may have run; each ended
      // process must have led to one reload.
      EXPECT_EQ(window->ended_processes, window->reloads);
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.front(), "hung reloaded");
    }
    EXPECT_EQ(session.finish(), 0);
  }
}

// A backend with the event loop alone: every service request answers that the platform does not
// offer it, and the application still runs.
class LoopOnly final : public shell::BackendOf<> {
public:
  std::expected<void, std::string> init(shell::BackendHost&) override {
    // The thread that calls init becomes the main thread, which is_main_thread compares against.
    main_ = std::this_thread::get_id();
    return {};
  }
  bool is_main_thread() const noexcept override { return std::this_thread::get_id() == main_; }
  bool post(std::function<void()> fn) noexcept override {
    // post is noexcept, so an exception from push_back would end the program; it is turned into
    // false, the sign that the work was not taken.
    try {
      queue_.push_back(std::move(fn));
      return true;
    } catch (...) {
      return false;
    }
  }
  void run_loop(std::function<void()> on_ready) override {
    // Reports ready first and then works off the queue. The loop also ends when the queue is
    // empty, so it does not wait for work posted later.
    on_ready();
    while (!quit_ && !queue_.empty()) {
      // The function is moved out and its slot removed before it runs, so it may post more work
      // without disturbing the entry in use.
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      fn();
    }
  }
  void quit() override { quit_ = true; }
  void shutdown() override {}

private:
  std::thread::id main_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
};

// A backend that has only the loop must still run an application: service requests answer
// unsupported, and the requested status comes back from run.
TEST(Services, ABackendWithoutAServiceAnswersUnsupported) {
  std::vector<std::string> answers;
  shell::Builder builder;
  builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
    // Reduces a result to one word. Other errors give their message, so a wrong error shows up in
    // the comparison.
    const auto code = [&](const shell::Result& r) {
      answers.push_back(r                                                 ? "ok"
                        : r.error().code == shell::ErrorCode::unsupported ? "unsupported"
                                                                          : r.error().message);
    };
    auto tray = app.create_tray(shell::TrayIconSpec{.id = "t"});
    // create_tray returns a different expected type, so its error is wrapped in a shell::Result to
    // pass through the same helper.
    code(tray ? shell::Result{} : shell::Result(std::unexpected(tray.error())));
    code(app.set_badge_count(3));
    code(shell::Opener(app).open_url("https://elsewhere.test/"));
    code(shell::Notifications(app).remove_all());
    // send has no return value to check; the failure arrives through the callback.
    shell::Notifications(app).send({"t", "T", "B"}, [&](std::expected<void, std::string> r) {
      answers.push_back(r ? "sent" : "not sent");
    });
    EXPECT_TRUE(app.web_content_sandboxed());
    EXPECT_TRUE(app.website_data_set_aside().empty());
    // The 7 is what run must return, which shows that setup got this far.
    app.exit(7);
    return {};
  });
  // Has no windows, since this backend offers no way to create one.
  shell::Context ctx;
  ctx.identifier = "app.vornix.hub.desktop.test";
  EXPECT_EQ(builder.run(std::move(ctx), std::make_shared<LoopOnly>()), 7);
  EXPECT_EQ(answers, (std::vector<std::string>{"unsupported", "unsupported", "unsupported",
                                               "unsupported", "not sent"}));
}

// A background task does not touch the window itself but posts the navigation to the main thread,
// as window requests are refused elsewhere.
TEST(Runtime, TasksPostWindowWorkBackToTheMainThread) {
  Session session(shell::Builder{}, context_with_main());
  auto app = session.app();
  std::promise<void> posted;
  ASSERT_TRUE(app.runtime().spawn([app, &posted] {
    auto r = app.run_on_main_thread([app] {
      (void)app.get_webview("main")->navigate(*url::Url::parse("https://hub.vornix.test/x"));
    });
    EXPECT_TRUE(r.has_value());
    posted.set_value();
  }));
  // Waits until the task has posted. Draining earlier could find an empty queue and miss the
  // navigation.
  posted.get_future().wait();
  session.fake().drain();
  // Lists requested navigations only; the window's first URL from the context is not among them.
  EXPECT_EQ(session.fake().window("main")->navigations,
            std::vector<std::string>{"https://hub.vornix.test/x"});
}

// The exit comes from a runtime task while run is in its loop, so the loop has to be ended from
// another thread and still return that task's status.
TEST(Run, FullLoopOnTheFakeReturnsTheRequestedStatus) {
  shell::Builder builder;
  builder.setup([](shell::App& app) -> std::expected<void, std::string> {
    app.runtime().spawn([app] { app.exit(7); });
    return {};
  });
  auto status = builder.run(context_with_main(), std::make_shared<FakeBackend>());
  EXPECT_EQ(status, 7);
}

}  // namespace
