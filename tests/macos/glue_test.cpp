// The macOS glue against GCC's Objective-C runtime with fake platform classes: what the glue
// asks of AppKit, WebKit and UserNotifications, and what it reports to the host when the system
// calls its delegates. Blocks are real Block ABI literals run through the blocks runtime; the
// sanitizer build shows a block or capture released twice or never.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <shell/macos/seam.hpp>
#include <shell/platform/macos/objc.hpp>

#include "fakes.hpp"

namespace {

namespace mac = shell::macos;
using shell::platform::macos::objc::sel;
using shell::platform::macos::objc::send;

// Copies exactly size bytes, so the text needs no terminator, and the recorder can keep the result
// after the callback that was handed the text has returned.
std::string str(mac::Text t) {
  return std::string(t.data, t.size);
}
// Borrows the string's bytes without copying. The string must stay alive and unchanged while the
// Text is in use, so pass a named string, not a temporary, when the Text is stored in a spec or an
// array.
mac::Text txt(const std::string& s) {
  return mac::Text{s.data(), s.size()};
}
// Recorded arguments are plain integers; this reads one back as an object pointer. It takes no
// reference, so the result must not be released on its account.
fake::Obj as_obj(std::uintptr_t v) {
  return reinterpret_cast<fake::Obj>(v);
}
// Fake properties hold pointers, so a BOOL is stored as the pointer value 1 or as nil. A false
// flag therefore reads the same as a property that was never set.
fake::Obj flag(bool on) {
  return reinterpret_cast<fake::Obj>(on ? 1 : 0);
}

// One script message as the host saw it. The texts are copies, but the reply is the glue's own
// pending object: a test finishes it with reply_answer or reply_drop.
struct Message {
  std::string origin;
  std::string body;
  mac::Reply* reply;
};

// What the fake host was told, in order of arrival, together with the answers it gives. A test
// sets allow, reload and asset_body before it triggers the glue; the other members are only read
// afterwards.
struct Recorder {
  bool allow = true;
  std::vector<std::string> navigations;
  std::vector<std::pair<mac::LoadPhase, std::string>> loads;
  std::vector<Message> messages;
  std::vector<std::string> asset_requests;
  std::optional<std::string> asset_body;  // none: not found
  std::vector<std::pair<long, std::string>> menu_items;
  std::vector<std::string> clicks;
  std::vector<std::string> url_events;
  int quits = 0;
  bool reload = true;
  int content_ended = 0;
};

// The host registered in SetUpTestSuite keeps this address as its context, so there must be one
// instance with a fixed address. SetUp resets it by assignment and never replaces the object.
Recorder& rec() {
  static Recorder r;
  return r;
}

// The callbacks capture nothing and find the recorder through the context pointer, which each
// receives as its first argument. Calls made by the glue from any test thus land in rec().
mac::Host recording_host() {
  mac::Host h;
  h.context = &rec();
  // The recorded URL is logged before the answer is given, so a refused navigation also appears in
  // the list.
  h.navigation = [](void* c, mac::Handle, mac::Text url) {
    auto* r = static_cast<Recorder*>(c);
    r->navigations.push_back(str(url));
    return r->allow;
  };
  h.page_load = [](void* c, mac::Handle, mac::LoadPhase phase, mac::Text url) {
    static_cast<Recorder*>(c)->loads.emplace_back(phase, str(url));
  };
  // Window events are accepted and ignored; no expectation here depends on them.
  h.window_event = [](void*, mac::Handle, mac::WindowEvent) {};
  h.content_ended = [](void* c, mac::Handle) {
    auto* r = static_cast<Recorder*>(c);
    ++r->content_ended;
    return r->reload;
  };
  // The reply is left unanswered on purpose, so that a test can check the state before the answer
  // and choose how to close it.
  h.message = [](void* c, mac::Handle, mac::Text origin, mac::Text body, mac::Reply* reply) {
    static_cast<Recorder*>(c)->messages.push_back(Message{str(origin), str(body), reply});
  };
  // Answers inside the call, so the body may point straight into the recorder's string. With no
  // asset_body, the default Asset goes to the writer, which the glue turns into a failed task.
  h.asset = [](void* c, mac::Text url, void* task, mac::AssetWriter write) {
    auto* r = static_cast<Recorder*>(c);
    r->asset_requests.push_back(str(url));
    mac::Asset a;
    if (r->asset_body) {
      a.found = true;
      // The number beside a literal is its length without the terminator, here 9 for text/html.
      // Change both together wherever a Text is built this way.
      a.mime_type = mac::Text{"text/html", 9};
      a.body = reinterpret_cast<const std::uint8_t*>(r->asset_body->data());
      a.size = r->asset_body->size();
    }
    write(task, a);
  };
  h.menu_item = [](void* c, long tray, mac::Text id) {
    static_cast<Recorder*>(c)->menu_items.emplace_back(tray, str(id));
  };
  h.notification_clicked = [](void* c, mac::Text id) {
    static_cast<Recorder*>(c)->clicks.push_back(str(id));
  };
  h.url_event = [](void* c, mac::Text url) {
    static_cast<Recorder*>(c)->url_events.push_back(str(url));
  };
  h.quit = [](void* c) { ++static_cast<Recorder*>(c)->quits; };
  return h;
}

// Shared fixture: the application is started per suite and the recorders are emptied per test. The
// parameterised fixtures below derive from it and so inherit both steps.
class Glue : public ::testing::Test {
public:
  // GoogleTest runs this once before each suite, and every fixture derived from Glue forms a suite
  // of its own, so app_start is called again in the same process when several suites run. The fake
  // classes must be installed before the glue looks them up.
  static void SetUpTestSuite() {
    fake::install();
    ASSERT_TRUE(mac::app_start(recording_host(), mac::Text{"Vornix", 6}));
    // Copied at once, because SetUp clears the recorded calls before the first test body runs.
    registration() = fake::calls("setEventHandler:andSelector:forEventClass:andEventID:");
    // The handlers a window installs, as WebKit would call them.
    const auto first = window();
    // The first argument of each registration is the handler object. at(0) throws if the glue
    // registered none, instead of reading past the end. The pointers stay usable after the window
    // is released, because fake objects are never freed.
    installed().messages =
        as_obj(fake::calls("addScriptMessageHandlerWithReply:contentWorld:name:").at(0).args[0]);
    installed().assets = as_obj(fake::calls("setURLSchemeHandler:forURLScheme:").at(0).args[0]);
    mac::handle_release(first.window);
    mac::handle_release(first.webview);
  }
  // Handler objects taken from the suite's first window. Tests send messages to them directly,
  // without looking them up again through a window of their own.
  struct Installed {
    fake::Obj messages = nullptr;
    fake::Obj assets = nullptr;
  };
  static Installed& installed() {
    static Installed handlers;
    return handlers;
  }
  // The recorded registration of the URL event handler, kept here because it happens during
  // app_start and not during a test.
  static std::vector<fake::Call>& registration() {
    static std::vector<fake::Call> calls;
    return calls;
  }
  // Gives each test default answers (navigation allowed, reload allowed, no asset) and an empty
  // call log, so that an expected count such as 1 covers only what the test itself caused.
  void SetUp() override {
    rec() = Recorder{};
    fake::clear_calls();
  }

  // A window as the program's configuration asks for one: the bridge's halves and the asset
  // scheme. Returns the fake web view.
  static mac::WindowHandles window(bool incognito = false) {
    // The script specs only borrow these strings, so they need to live at least until
    // window_create returns.
    static const std::string isolated = "/* isolated half */";
    static const std::string page = "/* page half */";
    // The last flag is the one that differs: the first script ends up in the named bridge world,
    // the second in the page's own world.
    const mac::UserScript scripts[] = {
        {txt(isolated), true, true},
        {txt(page), true, false},
    };
    mac::WindowSpec spec;
    spec.title = mac::Text{"Vornix", 6};
    spec.asset_scheme = mac::Text{"zelhub-asset", 12};
    spec.bridge_world = mac::Text{"zelhub-bridge", 13};
    spec.bridge_handler = mac::Text{"zelhub", 6};
    spec.scripts = scripts;
    // Must match the length of the scripts array, since the spec carries only a pointer to its
    // first element.
    spec.script_count = 2;
    spec.incognito = incognito;
    return mac::window_create(spec);
  }

  // A fake NSURL that knows only its absoluteString; under the generic rule any other getter
  // returns nil. A test that needs the host or scheme of a URL has to set those properties too.
  static fake::Obj url(const std::string& text) {
    fake::Obj u = fake::make("NSURL");
    fake::set(u, "absoluteString", fake::string(text));
    return u;
  }
};

// ---------------------------------------------------------------- windows and web views

TEST_F(Glue, WindowWiresTheBridgeInItsOwnWorldAndTheAssetScheme) {
  // Everything below is read from two places: the call log, for what was passed to WebKit, and the
  // properties of the returned objects, for what was left set on them.
  const auto handles = window();
  ASSERT_NE(handles.window, nullptr);
  ASSERT_NE(handles.webview, nullptr);
  EXPECT_EQ(fake::class_name(handles.window), "NSWindow");
  EXPECT_EQ(fake::class_name(handles.webview), "WKWebView");

  const auto handler = fake::calls("addScriptMessageHandlerWithReply:contentWorld:name:");
  ASSERT_EQ(handler.size(), 1u);
  EXPECT_EQ(fake::class_name(as_obj(handler[0].args[0])), "ShellScriptMessageHandler");
  // The prefix in the fake world's name tells a world asked for by name from the page world, whose
  // name is just "page".
  EXPECT_EQ(fake::text(fake::get(as_obj(handler[0].args[1]), "name")), "named:zelhub-bridge");
  EXPECT_EQ(fake::text(as_obj(handler[0].args[2])), "zelhub");

  const auto scripts = fake::calls("initWithSource:injectionTime:forMainFrameOnly:inContentWorld:");
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(fake::text(as_obj(scripts[0].args[0])), "/* isolated half */");
  EXPECT_EQ(scripts[0].args[1], 0u);         // at document start
  // A BOOL fills only the low byte of its argument slot and the rest may hold leftovers, hence the
  // mask. The same applies to the other BOOL arguments read from the log.
  EXPECT_EQ(scripts[0].args[2] & 0xff, 1u);  // main frame only
  EXPECT_EQ(fake::text(fake::get(as_obj(scripts[0].args[3]), "name")), "named:zelhub-bridge");
  // The page half must run in the page's world, where the page's scripts can reach it, while the
  // message handler is registered only in the named world.
  EXPECT_EQ(fake::text(fake::get(as_obj(scripts[1].args[3]), "name")), "page");
  EXPECT_EQ(fake::calls("addUserScript:").size(), 2u);

  const auto scheme = fake::calls("setURLSchemeHandler:forURLScheme:");
  ASSERT_EQ(scheme.size(), 1u);
  EXPECT_EQ(fake::class_name(as_obj(scheme[0].args[0])), "ShellAssetSchemeHandler");
  EXPECT_EQ(fake::text(as_obj(scheme[0].args[1])), "zelhub-asset");

  const auto popups = fake::calls("setJavaScriptCanOpenWindowsAutomatically:");
  ASSERT_EQ(popups.size(), 1u);
  EXPECT_EQ(popups[0].args[0] & 0xff, 0u);
  // An ordinary window keeps the configuration's default data store; only the incognito case sets
  // another.
  EXPECT_TRUE(fake::calls("setWebsiteDataStore:").empty());

  EXPECT_EQ(fake::class_name(fake::get(handles.webview, "navigationDelegate")),
            "ShellNavigationDelegate");
  // The odd spelling follows from the generic rule: setUIDelegate: loses "set" and has only its
  // first letter lowered, which gives uIDelegate.
  EXPECT_EQ(fake::class_name(fake::get(handles.webview, "uIDelegate")), "ShellUIDelegate");
  EXPECT_EQ(fake::class_name(fake::get(handles.window, "delegate")), "ShellWindowDelegate");
  EXPECT_EQ(fake::get(handles.window, "contentView"), handles.webview);
  EXPECT_EQ(fake::text(fake::get(handles.window, "title")), "Vornix");
  // NO is stored as a null pointer, so nil means the flag is not on. With it on, AppKit would
  // release the window when it closes, in addition to the release made through the handle.
  EXPECT_EQ(fake::get(handles.window, "releasedWhenClosed"), nullptr);
  // The window and the web view are separate handles, and the caller releases each one, although
  // the window also holds the web view as its content view.
  mac::handle_release(handles.window);
  mac::handle_release(handles.webview);
}

TEST_F(Glue, IncognitoWindowsUseANonPersistentStore) {
  fake::Obj store = fake::make("WKWebsiteDataStore");
  // A class message is answered from the properties of the class object, so setting the property
  // there makes [WKWebsiteDataStore nonPersistentDataStore] return this store. It has to be set
  // before the window is created.
  fake::set(fake::class_object("WKWebsiteDataStore"), "nonPersistentDataStore", store);
  const auto handles = window(true);
  const auto calls = fake::calls("setWebsiteDataStore:");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(as_obj(calls[0].args[0]), store);
  mac::handle_release(handles.window);
  mac::handle_release(handles.webview);
}

TEST_F(Glue, LoadAskedOfTheWebViewIsARequestForThatUrl) {
  const auto handles = window();
  ASSERT_TRUE(mac::webview_load(handles.webview, mac::Text{"https://hub.vornix.test/desktop", 31}));
  const auto loads = fake::calls("loadRequest:");
  ASSERT_EQ(loads.size(), 1u);
  const auto inits = fake::calls("initWithString:");
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(fake::text(as_obj(inits[0].args[0])), "https://hub.vornix.test/desktop");
  const auto requests = fake::calls("initWithURL:");
  ASSERT_EQ(requests.size(), 1u);
  // An init message returns its receiver, so the receiver of initWithString: is the URL object
  // itself. Comparing pointers proves that the request was built from that URL and not from
  // another one.
  EXPECT_EQ(requests[0].args[0], reinterpret_cast<std::uintptr_t>(inits[0].receiver));
  // The glue's own URL and request objects are released once each.
  EXPECT_EQ(fake::references(inits[0].receiver), 0);
  EXPECT_EQ(fake::references(requests[0].receiver), 0);
  mac::handle_release(handles.window);
  mac::handle_release(handles.webview);
}

// ---------------------------------------------------------------- navigation decisions

enum class Frame { main, sub, none };

// One navigation and its expected handling. host_allows is what the hook would answer if asked;
// hook_asked says whether the host may see the URL at all.
struct NavigationCase {
  const char* name;
  Frame frame;
  bool host_allows;
  bool hook_asked;
  long policy;  // WKNavigationActionPolicy: 0 cancel, 1 allow
};

class Navigation : public Glue, public ::testing::WithParamInterface<NavigationCase> {};

// Builds the action WebKit would pass, sends it to the window's real navigation delegate and reads
// the decision from the probe block. Policy and hook are checked separately, because a right
// policy could also come from asking the host when it should not be asked.
TEST_P(Navigation, OnlyMainFrameDecisionsReachTheHook) {
  const auto& c = GetParam();
  rec().allow = c.host_allows;
  const auto handles = window();
  fake::Obj delegate = fake::get(handles.webview, "navigationDelegate");
  fake::Obj action = fake::make("WKNavigationAction");
  fake::Obj request = fake::make("NSURLRequest");
  fake::set(request, "URL", url("https://hub.vornix.test/acme/chat"));
  fake::set(action, "request", request);
  // For Frame::none the targetFrame stays unset and reads as nil, which is how WebKit marks a
  // navigation aimed at a new window.
  if (c.frame != Frame::none) {
    fake::Obj frame = fake::make("WKFrameInfo");
    fake::set(frame, "isMainFrame", flag(c.frame == Frame::main));
    fake::set(action, "targetFrame", frame);
  }
  // The probe is a stack block, so it has to outlive the send below, in which the glue calls it.
  fake::BlockProbe decision;
  send<void>(delegate, sel("webView:decidePolicyForNavigationAction:decisionHandler:"),
             handles.webview, action, decision.block());

  // WebKit requires the decision handler to be called exactly once, so both a missing and a second
  // call count as failures.
  EXPECT_EQ(decision.calls, 1);
  EXPECT_EQ(static_cast<long>(decision.first), c.policy);
  if (c.hook_asked) {
    EXPECT_EQ(rec().navigations, std::vector<std::string>{"https://hub.vornix.test/acme/chat"});
  } else {
    EXPECT_TRUE(rec().navigations.empty());
  }
  mac::handle_release(handles.window);
  mac::handle_release(handles.webview);
}

// The host's answer is chosen against the expected policy where the hook must not decide. The
// sub-frame loads (1) though the host would refuse, and the new window is cancelled (0) though the
// host allows it.
INSTANTIATE_TEST_SUITE_P(
    Glue, Navigation,
    ::testing::Values(NavigationCase{"MainFrameAllowed", Frame::main, true, true, 1},
                      NavigationCase{"MainFrameCancelled", Frame::main, false, true, 0},
                      NavigationCase{"SubFrameLoadsWithoutTheHook", Frame::sub, false, false, 1},
                      NavigationCase{"NewWindowSeenButNeverOpened", Frame::none, true, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Glue, WindowOpenReachesTheHookAndCreatesNoWebView) {
  const auto handles = window();
  fake::Obj delegate = fake::get(handles.webview, "uIDelegate");
  fake::Obj action = fake::make("WKNavigationAction");
  fake::Obj request = fake::make("NSURLRequest");
  fake::set(request, "URL", url("https://example.com/"));
  fake::set(action, "request", request);
  // Returning nil tells WebKit that no new web view was made. The recorder's default answer is to
  // allow, so the nil does not come from a refusal by the host.
  void* created = send(delegate,
                       sel("webView:createWebViewWithConfiguration:forNavigationAction:"
                           "windowFeatures:"),
                       handles.webview, fake::make("WKWebViewConfiguration"), action,
                       static_cast<void*>(nullptr));
  EXPECT_EQ(created, nullptr);
  EXPECT_EQ(rec().navigations, std::vector<std::string>{"https://example.com/"});
  mac::handle_release(handles.window);
  mac::handle_release(handles.webview);
}

TEST_F(Glue, PageLoadPhasesCarryTheWebViewsUrl) {
  const auto handles = window();
  fake::Obj delegate = fake::get(handles.webview, "navigationDelegate");
  // The navigation argument is passed as null below, so the URL reported to the host can only come
  // from the web view.
  fake::set(handles.webview, "URL", url("https://hub.vornix.test/desktop"));
  // Sent in the order of a real page load; the expected list is compared in order, so each
  // delegate method must map to its own phase.
  for (const char* s : {"webView:didStartProvisionalNavigation:", "webView:didCommitNavigation:",
                        "webView:didFinishNavigation:"}) {
    send<void>(delegate, sel(s), handles.webview, static_cast<void*>(nullptr));
  }
  using P = mac::LoadPhase;
  const std::vector<std::pair<P, std::string>> expected{
      {P::started, "https://hub.vornix.test/desktop"},
      {P::committed, "https://hub.vornix.test/desktop"},
      {P::finished, "https://hub.vornix.test/desktop"}};
  EXPECT_EQ(rec().loads, expected);
  mac::handle_release(handles.window);
  mac::handle_release(handles.webview);
}

TEST_F(Glue, EndedContentProcessReloadsOnlyWhenTheHostSaysSo) {
  const auto handles = window();
  fake::Obj delegate = fake::get(handles.webview, "navigationDelegate");
  for (bool reload : {true, false}) {
    rec().reload = reload;
    // Cleared in each round so that the reload of the first does not count in the second. The
    // recorder is not reset, which is why content_ended reaches 2 after the loop.
    fake::clear_calls();
    send<void>(delegate, sel("webViewWebContentProcessDidTerminate:"), handles.webview);
    EXPECT_EQ(fake::calls("reload").size(), reload ? 1u : 0u);
  }
  EXPECT_EQ(rec().content_ended, 2);
  mac::handle_release(handles.window);
  mac::handle_release(handles.webview);
}

// ---------------------------------------------------------------- script messages

struct MessageFixture {
  fake::Obj message;
  fake::Obj origin;
};

// Builds the object graph the glue walks for a message: the body, the calling frame, whether it is
// the main frame, and the frame's security origin split into protocol, host and port.
MessageFixture script_message(bool main_frame, fake::Obj body, const char* scheme, const char* host,
                              long port) {
  fake::Obj message = fake::make("WKScriptMessage");
  fake::Obj frame = fake::make("WKFrameInfo");
  fake::Obj origin = fake::make("WKSecurityOrigin");
  fake::set(origin, "protocol", fake::string(scheme));
  fake::set(origin, "host", fake::string(host));
  fake::set(origin, "port", reinterpret_cast<fake::Obj>(port));
  fake::set(frame, "isMainFrame", flag(main_frame));
  fake::set(frame, "securityOrigin", origin);
  fake::set(message, "frameInfo", frame);
  fake::set(message, "body", body);
  fake::set(message, "webView", fake::make("WKWebView"));
  return {message, origin};
}

// Hands the message to the handler installed by the suite's first window. The reply probe must
// outlive both this call and the later answer, since a pending reply reports back into it.
void deliver(fake::Obj message, fake::BlockProbe& reply) {
  send<void>(Glue::installed().messages,
             sel("userContentController:didReceiveScriptMessage:replyHandler:"),
             fake::make("WKUserContentController"), message, reply.block());
}

TEST_F(Glue, MainFrameMessageReachesTheHostAndIsAnsweredOnce) {
  auto m = script_message(true, fake::string(R"({"id":1,"cmd":"desktop_ready"})"), "https",
                          "hub.vornix.test", 0);
  fake::BlockProbe reply;
  deliver(m.message, reply);
  // An assertion that stops the test, because the lines after it index the first message.
  ASSERT_EQ(rec().messages.size(), 1u);
  EXPECT_EQ(rec().messages[0].origin, "https://hub.vornix.test");
  EXPECT_EQ(rec().messages[0].body, R"({"id":1,"cmd":"desktop_ready"})");
  EXPECT_EQ(reply.calls, 0);  // not before the host answers
  // The system's block lives on the stack of the delegate call, so to answer later the glue must
  // copy it to the heap. One copy means exactly one disposal to match further down.
  EXPECT_EQ(reply.copies, 1);

  mac::reply_answer(rec().messages[0].reply, mac::Text{"{\"ok\":true}", 11});
  EXPECT_EQ(reply.calls, 1);
  // The reply block takes a result and an error message. On success the first holds the text and
  // the second is nil; on failure it is the other way round.
  EXPECT_EQ(fake::text(as_obj(reply.first)), "{\"ok\":true}");
  EXPECT_EQ(reply.second, 0u);
  EXPECT_EQ(reply.disposals, 1);  // the glue's copy released exactly once
}

TEST_F(Glue, DroppedReplyAnswersWithAnError) {
  auto m = script_message(true, fake::string("{}"), "https", "hub.vornix.test", 0);
  fake::BlockProbe reply;
  deliver(m.message, reply);
  ASSERT_EQ(rec().messages.size(), 1u);
  // Dropping still calls the block, with the reason as its error, so the calling script is not
  // left waiting for an answer.
  mac::reply_drop(rec().messages[0].reply, mac::Text{"the window is gone", 18});
  EXPECT_EQ(reply.calls, 1);
  EXPECT_EQ(reply.first, 0u);
  EXPECT_EQ(fake::text(as_obj(reply.second)), "the window is gone");
  EXPECT_EQ(reply.copies, reply.disposals);
}

TEST_F(Glue, OriginCarriesAnExplicitPort) {
  auto m = script_message(true, fake::string("{}"), "https", "hub.vornix.test", 8443);
  fake::BlockProbe reply;
  deliver(m.message, reply);
  ASSERT_EQ(rec().messages.size(), 1u);
  EXPECT_EQ(rec().messages[0].origin, "https://hub.vornix.test:8443");
  // The answer's content does not matter here. It closes the pending reply, whose heap copy of the
  // block would otherwise be left over and show up in the sanitizer build.
  mac::reply_answer(rec().messages[0].reply, mac::Text{"null", 4});
}

// A message the glue must turn down by itself. Each case breaks one condition only, so the error
// text shows which check refused it.
struct RefusalCase {
  const char* name;
  bool main_frame;
  bool text_body;
  const char* message;
};

class Refusal : public Glue, public ::testing::WithParamInterface<RefusalCase> {};

// The host never sees these messages, so nothing would answer them later; the refusal has to
// happen before the delegate method returns.
TEST_P(Refusal, IsAnsweredAtOnceWithoutTheHost) {
  const auto& c = GetParam();
  // An NSData body stands for any body that is not a string; its content is never set.
  fake::Obj body = c.text_body ? fake::string("{}") : fake::make("NSData");
  auto m = script_message(c.main_frame, body, "https", "hub.vornix.test", 0);
  fake::BlockProbe reply;
  deliver(m.message, reply);
  EXPECT_TRUE(rec().messages.empty());
  EXPECT_EQ(reply.calls, 1);
  EXPECT_EQ(reply.first, 0u);
  EXPECT_EQ(fake::text(as_obj(reply.second)), c.message);
  EXPECT_EQ(reply.copies, 0);  // answered within the call: never kept
}

INSTANTIATE_TEST_SUITE_P(Glue, Refusal,
                         ::testing::Values(RefusalCase{"SubFrame", false, true,
                                                       "the calling frame is not the main frame"},
                                           RefusalCase{"BodyNotText", true, false,
                                                       "message is not text"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- asset scheme

fake::Obj scheme_task(fake::Obj target_url) {
  fake::Obj task = fake::make("WKURLSchemeTask");
  fake::Obj request = fake::make("NSURLRequest");
  fake::set(request, "URL", target_url);
  fake::set(task, "request", request);
  return task;
}

TEST_F(Glue, AssetRequestIsAnsweredWithResponseDataAndFinish) {
  // The body is 13 bytes long, 6 for the opening and 7 for the closing tag. The same number must
  // appear as the response's expected length and as the length of the data.
  rec().asset_body = "<html></html>";
  fake::Obj handler = installed().assets;
  fake::Obj task = scheme_task(url("zelhub-asset://localhost/index.html"));
  send<void>(handler, sel("webView:startURLSchemeTask:"), fake::make("WKWebView"), task);
  EXPECT_EQ(rec().asset_requests, std::vector<std::string>{"zelhub-asset://localhost/index.html"});

  const auto response = fake::calls("didReceiveResponse:");
  const auto data = fake::calls("didReceiveData:");
  ASSERT_EQ(response.size(), 1u);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(fake::calls("didFinish").size(), 1u);
  // A finished task must not be failed as well, since WebKit accepts only one ending for a task.
  EXPECT_TRUE(fake::calls("didFailWithError:").empty());
  const auto made = fake::calls("initWithURL:MIMEType:expectedContentLength:textEncodingName:");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(fake::text(as_obj(made[0].args[1])), "text/html");
  EXPECT_EQ(made[0].args[2], 13u);
  const auto bytes = fake::calls("initWithBytes:length:");
  ASSERT_EQ(bytes.size(), 1u);
  EXPECT_EQ(bytes[0].args[1], 13u);
}

TEST_F(Glue, MissingAssetFailsTheTask) {
  rec().asset_body.reset();
  fake::Obj handler = installed().assets;
  fake::Obj task = scheme_task(url("zelhub-asset://localhost/nothing.png"));
  send<void>(handler, sel("webView:startURLSchemeTask:"), fake::make("WKWebView"), task);
  EXPECT_TRUE(fake::calls("didReceiveResponse:").empty());
  EXPECT_EQ(fake::calls("didFailWithError:").size(), 1u);
  const auto error = fake::calls("initWithDomain:code:userInfo:");
  ASSERT_EQ(error.size(), 1u);
  // Arguments are logged as unsigned integers; the cast back to long restores the negative error
  // code.
  EXPECT_EQ(static_cast<long>(error[0].args[1]), -1100);
}

// ---------------------------------------------------------------- notifications

fake::Obj centre() {
  // The centre is a property of its class object and so the same object in every test. A delegate
  // installed by one test is still there in the next.
  return fake::get(fake::class_object("UNUserNotificationCenter"), "currentNotificationCenter");
}

TEST_F(Glue, NotificationDelegateIsInstalledOnceAndPresentsBanners) {
  ASSERT_TRUE(mac::notifications_setup());
  ASSERT_TRUE(mac::notifications_setup());
  fake::Obj delegate = fake::get(centre(), "delegate");
  EXPECT_EQ(fake::class_name(delegate), "ShellNotificationDelegate");
  // At most one, not exactly one: the delegate may have been installed before this test cleared
  // the log, and then neither setup call needs to set it again.
  EXPECT_LE(fake::calls("setDelegate:").size(), 1u);

  fake::BlockProbe completion;
  send<void>(delegate, sel("userNotificationCenter:willPresentNotification:withCompletionHandler:"),
             centre(), fake::make("UNNotification"), completion.block());
  EXPECT_EQ(completion.calls, 1);
  // The options are bit flags: 16 for the banner plus 2 for the sound makes 18.
  EXPECT_EQ(completion.first, 18u);  // banner and sound
}

struct ClickCase {
  const char* name;
  const char* action;
  bool activates;
};

class Click : public Glue, public ::testing::WithParamInterface<ClickCase> {};

// The identifier the host receives sits three objects deep: response, notification, request. The
// action identifier on the response decides whether it is passed on.
TEST_P(Click, DefaultActionBecomesAnActivationThenTheHandlerIsCalled) {
  const auto& c = GetParam();
  ASSERT_TRUE(mac::notifications_setup());
  fake::Obj delegate = fake::get(centre(), "delegate");
  fake::Obj response = fake::make("UNNotificationResponse");
  fake::Obj notification = fake::make("UNNotification");
  fake::Obj request = fake::make("UNNotificationRequest");
  fake::set(request, "identifier", fake::string("hub://activity?slug=acme&scope=chat&event=E1"));
  fake::set(notification, "request", request);
  fake::set(response, "notification", notification);
  fake::set(response, "actionIdentifier", fake::string(c.action));
  fake::BlockProbe completion;
  send<void>(delegate,
             sel("userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:"),
             centre(), response, completion.block());
  if (c.activates) {
    EXPECT_EQ(rec().clicks,
              std::vector<std::string>{"hub://activity?slug=acme&scope=chat&event=E1"});
  } else {
    EXPECT_TRUE(rec().clicks.empty());
  }
  // The completion handler is owed to the system whatever the action was, so it is called once
  // even when the host is told nothing.
  EXPECT_EQ(completion.calls, 1);
}

// The last case differs from the first only in letter case and must not activate, which pins an
// exact comparison of the action identifier.
INSTANTIATE_TEST_SUITE_P(
    Glue, Click,
    ::testing::Values(
        ClickCase{"OnTheNotification", "com.apple.UNNotificationDefaultActionIdentifier", true},
        ClickCase{"Dismissed", "com.apple.UNNotificationDismissActionIdentifier", false},
        ClickCase{"DefaultActionInOtherCase", "com.apple.unnotificationdefaultactionidentifier",
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// Collects every result a notification call reports. Lists are used instead of single values so
// that a second, unwanted answer becomes visible.
struct Outcomes {
  std::vector<mac::Outcome> outcomes;
  std::vector<mac::Permission> permissions;
};

// Passed with the address of an Outcomes as context, which has to stay alive until the completion
// block has been called or destroyed.
void record_outcome(void* c, mac::Outcome o) {
  static_cast<Outcomes*>(c)->outcomes.push_back(o);
}
// Adds to both lists each time, so the entries at one index belong to the same answer.
void record_answer(void* c, mac::Outcome o, mac::Permission p) {
  static_cast<Outcomes*>(c)->outcomes.push_back(o);
  static_cast<Outcomes*>(c)->permissions.push_back(p);
}

// How the fake centre invokes the completion block: with nil for success or with an error object.
// It is unrelated to fake::Call, the log entry.
enum class Call { nil_error, error };

// The calls the centre makes on one block, possibly none or several, and the single outcome the
// sender must see.
struct SendCase {
  const char* name;
  std::vector<Call> calls;
  mac::Outcome outcome;
};

class Send : public Glue, public ::testing::WithParamInterface<SendCase> {};

// The kept blocks are taken once before sending to empty the list, so that the single block found
// afterwards is known to belong to this notification.
TEST_P(Send, CompletionAnswersExactlyOnce) {
  const auto& c = GetParam();
  (void)fake::take_kept_blocks();
  Outcomes got;
  const std::string id = "hub://activity?slug=acme&scope=chat&event=E1";
  mac::notification_send(txt(id), mac::Text{"Title", 5}, mac::Text{"Body", 4}, &got,
                         &record_outcome);
  EXPECT_TRUE(got.outcomes.empty());  // not before the centre answers

  const auto made = fake::calls("requestWithIdentifier:content:trigger:");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(fake::text(as_obj(made[0].args[0])), id);
  EXPECT_EQ(made[0].args[2], 0u);  // no trigger: delivered at once
  fake::Obj content = as_obj(made[0].args[1]);
  EXPECT_EQ(fake::class_name(content), "UNMutableNotificationContent");
  EXPECT_EQ(fake::text(fake::get(content, "title")), "Title");
  EXPECT_EQ(fake::text(fake::get(content, "body")), "Body");
  // The content was created with one reference, so 0 means the glue gave up its own. The object
  // can still be read because the fakes never free it.
  EXPECT_EQ(fake::references(content), 0);  // the glue released its content once

  auto blocks = fake::take_kept_blocks();
  ASSERT_EQ(blocks.size(), 1u);
  for (Call call : c.calls) {
    fake::call_error_block(blocks[0], call == Call::nil_error ? nullptr : fake::make("NSError"));
  }
  // Released only after the last call. This drops the final reference, and for a block that was
  // never called the destruction itself must report dropped. After a call it must add nothing.
  fake::release_block(blocks[0]);
  EXPECT_EQ(got.outcomes, std::vector<mac::Outcome>{c.outcome});
}

// CalledTwice gets success first and an error second and must end with one entry, succeeded: the
// first call decides and later ones are ignored.
INSTANTIATE_TEST_SUITE_P(
    Glue, Send,
    ::testing::Values(SendCase{"Delivered", {Call::nil_error}, mac::Outcome::succeeded},
                      SendCase{"Refused", {Call::error}, mac::Outcome::failed},
                      SendCase{"NeverCalled", {}, mac::Outcome::dropped},
                      SendCase{
                          "CalledTwice", {Call::nil_error, Call::error}, mac::Outcome::succeeded}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Glue, CompletionCalledFromAnotherThreadAfterTheSenderReturned) {
  (void)fake::take_kept_blocks();
  Outcomes got;
  mac::notification_send(mac::Text{"hub://activity", 14}, mac::Text{"T", 1}, mac::Text{}, &got,
                         &record_outcome);
  auto blocks = fake::take_kept_blocks();
  ASSERT_EQ(blocks.size(), 1u);
  // Both the call and the final release happen on the second thread, so neither the answer nor the
  // clean-up of the block may rely on the sender's thread or its stack.
  std::thread centre_thread([block = blocks[0]] {
    fake::call_error_block(block, nullptr);
    fake::release_block(block);
  });
  // The join has to come before got is read: it orders the other thread's write before the check
  // and keeps got alive until the block is gone.
  centre_thread.join();
  EXPECT_EQ(got.outcomes, std::vector<mac::Outcome>{mac::Outcome::succeeded});
}

TEST_F(Glue, AuthorizationRequestAsksForBadgeSoundAndAlert) {
  (void)fake::take_kept_blocks();
  for (bool granted : {true, false}) {
    Outcomes got;
    mac::notification_permission(true, &got, &record_answer);
    // The log is not cleared between the two rounds, so the latest entry is the one made by this
    // round.
    const auto asked = fake::calls("requestAuthorizationWithOptions:completionHandler:");
    ASSERT_FALSE(asked.empty());
    // Bit flags again: badge 1, sound 2 and alert 4 add up to 7.
    EXPECT_EQ(asked.back().args[0], 7u);
    EXPECT_TRUE(fake::calls("getNotificationSettingsWithCompletionHandler:").empty());
    auto blocks = fake::take_kept_blocks();
    ASSERT_EQ(blocks.size(), 1u);
    fake::call_bool_error_block(blocks[0], granted, granted ? nullptr : fake::make("NSError"));
    fake::release_block(blocks[0]);
    ASSERT_EQ(got.permissions.size(), 1u);
    // The outcome says that the question was answered, not that permission was given. A refusal is
    // therefore succeeded together with denied, even when the centre passes an error along.
    EXPECT_EQ(got.outcomes[0], mac::Outcome::succeeded);
    EXPECT_EQ(got.permissions[0], granted ? mac::Permission::granted : mac::Permission::denied);
  }
}

struct StatusCase {
  long status;
  mac::Permission permission;
};

class Settings : public Glue, public ::testing::WithParamInterface<StatusCase> {};

// Checks the mapping twice: through the settings block, as the system delivers it, and through
// permission_from_status directly, so the two cannot drift apart. With false as the first argument
// the user is not asked, only the current settings are read.
TEST_P(Settings, AuthorizationStatusMapsToTheAnswer) {
  const auto& c = GetParam();
  (void)fake::take_kept_blocks();
  Outcomes got;
  mac::notification_permission(false, &got, &record_answer);
  EXPECT_EQ(fake::calls("getNotificationSettingsWithCompletionHandler:").size(), 1u);
  EXPECT_TRUE(fake::calls("requestAuthorizationWithOptions:completionHandler:").empty());
  auto blocks = fake::take_kept_blocks();
  ASSERT_EQ(blocks.size(), 1u);
  fake::Obj settings = fake::make("UNNotificationSettings");
  fake::set(settings, "authorizationStatus", reinterpret_cast<fake::Obj>(c.status));
  fake::call_object_block(blocks[0], settings);
  fake::release_block(blocks[0]);
  ASSERT_EQ(got.permissions.size(), 1u);
  EXPECT_EQ(got.outcomes[0], mac::Outcome::succeeded);
  EXPECT_EQ(got.permissions[0], c.permission);
  EXPECT_EQ(mac::permission_from_status(c.status), c.permission);
}

// Only 0 leads to prompt, and 2 and 3 both count as granted. Values without a mapping of their
// own, here 4 and -1, fall back to denied and not to a grant.
INSTANTIATE_TEST_SUITE_P(Glue, Settings,
                         ::testing::Values(StatusCase{0, mac::Permission::prompt},
                                           StatusCase{1, mac::Permission::denied},
                                           StatusCase{2, mac::Permission::granted},
                                           StatusCase{3, mac::Permission::granted},
                                           StatusCase{4, mac::Permission::denied},
                                           StatusCase{-1, mac::Permission::denied}));

// The centre may destroy the block without calling it. The release below is the last one, and it
// must still produce an answer so that the waiting caller is not left hanging.
TEST_F(Glue, PermissionBlockDroppedUncalledClosesTheAnswer) {
  (void)fake::take_kept_blocks();
  Outcomes got;
  mac::notification_permission(false, &got, &record_answer);
  auto blocks = fake::take_kept_blocks();
  ASSERT_EQ(blocks.size(), 1u);
  fake::release_block(blocks[0]);
  EXPECT_EQ(got.outcomes, std::vector<mac::Outcome>{mac::Outcome::dropped});
}

// The centre keeps pending requests and delivered notifications apart, so clearing everything
// takes one call for each.
TEST_F(Glue, ClearingRemovesPendingThenDelivered) {
  ASSERT_TRUE(mac::notifications_remove_all());
  EXPECT_EQ(fake::calls("removeAllPendingNotificationRequests").size(), 1u);
  EXPECT_EQ(fake::calls("removeAllDeliveredNotifications").size(), 1u);
}

// ---------------------------------------------------------------- status item, dock

TEST_F(Glue, StatusItemMenuReportsItsIdentifiers) {
  // Named strings, because the item specs only borrow their bytes until the status item has been
  // created.
  const std::string open = "open", open_label = "Open Vornix", quit = "quit",
                    quit_label = "Quit Vornix";
  const mac::MenuItemSpec items[] = {{txt(open), txt(open_label), true},
                                     {txt(quit), txt(quit_label), true}};
  mac::StatusItemSpec spec;
  spec.tray = 3;
  spec.tooltip = mac::Text{"Vornix", 6};
  spec.items = items;
  spec.item_count = 2;
  mac::Handle item = mac::status_item_create(spec);
  ASSERT_NE(item, nullptr);
  fake::Obj button = fake::get(item, "button");
  EXPECT_EQ(fake::text(fake::get(button, "toolTip")), "Vornix");
  EXPECT_EQ(fake::get(button, "title"), nullptr);
  EXPECT_TRUE(fake::calls("setImage:").empty());  // no icon given, none set

  fake::Obj menu = fake::get(item, "menu");
  const auto entries = fake::menu_items(menu);
  ASSERT_EQ(entries.size(), 2u);
  std::vector<std::string> labels;
  for (fake::Obj e : entries) labels.push_back(fake::text(fake::get(e, "title")));
  EXPECT_EQ(labels, (std::vector<std::string>{"Open Vornix", "Quit Vornix"}));

  for (fake::Obj e : entries) {
    // Acts as AppKit would on a click: it sends the item's own action to the item's own target,
    // with the item as sender. This tests the wiring of each entry and not just its label.
    EXPECT_EQ(fake::text(fake::get(e, "action")), "chooseItem:");
    send<void>(fake::get(e, "target"), sel("chooseItem:"), e);
  }
  // Each choice carries the tray number from the spec, here 3, beside the item's identifier, so a
  // host with several trays can tell them apart.
  const std::vector<std::pair<long, std::string>> expected{{3, "open"}, {3, "quit"}};
  EXPECT_EQ(rec().menu_items, expected);

  ASSERT_TRUE(mac::status_item_set_title(item, mac::Text{"5", 1}));
  EXPECT_EQ(fake::text(fake::get(button, "title")), "5");
  // An empty text has to clear the title to nil, as it was before the first title was set, and not
  // leave an empty string there.
  ASSERT_TRUE(mac::status_item_set_title(item, mac::Text{}));
  EXPECT_EQ(fake::get(button, "title"), nullptr);
  mac::handle_release(item);
}

TEST_F(Glue, StatusItemImageIsShownInItsOwnColours) {
  std::vector<std::uint8_t> rgba(32 * 32 * 4);
  // The pattern wraps at 256 (byte 37 becomes 259, stored as 3) and gives neighbouring bytes
  // different values, so swapped channels or a shift by one row of 128 bytes would show up in the
  // comparison.
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7);
  mac::StatusItemSpec spec;
  spec.rgba = rgba.data();
  spec.width = 32;
  spec.height = 32;
  mac::Handle item = mac::status_item_create(spec);
  ASSERT_NE(item, nullptr);

  const auto reps = fake::calls(
      "initWithBitmapDataPlanes:pixelsWide:pixelsHigh:bitsPerSample:samplesPerPixel:hasAlpha:"
      "isPlanar:colorSpaceName:bitmapFormat:bytesPerRow:bitsPerPixel:");
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_EQ(reps[0].args[1], 32u);  // pixels wide
  EXPECT_EQ(reps[0].args[2], 32u);  // pixels high
  // All 4096 bytes must arrive unchanged and in the same order, including the alpha bytes.
  EXPECT_EQ(fake::bitmap_pixels(reps[0].receiver), rgba);

  const auto images = fake::calls("setImage:");
  ASSERT_EQ(images.size(), 1u);
  fake::Obj image = as_obj(images[0].args[0]);
  const auto added = fake::calls("addRepresentation:");
  ASSERT_EQ(added.size(), 1u);
  // Links the pieces by identity: the image given to the button is the one that received the
  // representation, and that representation is the one holding the pixels.
  EXPECT_EQ(added[0].receiver, image);
  EXPECT_EQ(as_obj(added[0].args[0]), reps[0].receiver);
  const auto tmpl = fake::calls("setTemplate:");
  ASSERT_EQ(tmpl.size(), 1u);
  EXPECT_EQ(tmpl[0].args[0] & 0xff, 0u);  // not a template: its own colours
  mac::handle_release(item);
}

struct BadgeCase {
  const char* name;
  bool has_count;
  std::int64_t count;
  const char* label;  // nullptr: cleared
};

class Badge : public Glue, public ::testing::WithParamInterface<BadgeCase> {};

TEST_P(Badge, DockTileShowsTheCount) {
  const auto& c = GetParam();
  ASSERT_TRUE(mac::dock_set_badge(c.has_count, c.count));
  // The application and its dock tile are shared by all cases, so a label left by an earlier case
  // is still there unless the glue sets or clears it.
  fake::Obj app = fake::get(fake::class_object("NSApplication"), "sharedApplication");
  fake::Obj label = fake::get(fake::get(app, "dockTile"), "badgeLabel");
  if (c.label == nullptr) {
    EXPECT_EQ(label, nullptr);
  } else {
    EXPECT_EQ(fake::text(label), c.label);
  }
}

// A count of zero clears the badge just like no count, while negative numbers are shown. The two
// extremes cover the full 64-bit range; the smallest has no positive counterpart, so negating it
// before formatting would overflow.
INSTANTIATE_TEST_SUITE_P(
    Glue, Badge,
    ::testing::Values(BadgeCase{"None", false, 0, nullptr}, BadgeCase{"Zero", true, 0, nullptr},
                      BadgeCase{"Five", true, 5, "5"}, BadgeCase{"Large", true, 120, "120"},
                      BadgeCase{"Negative", true, -3, "-3"},
                      BadgeCase{"Max", true, INT64_MAX, "9223372036854775807"},
                      BadgeCase{"Min", true, INT64_MIN, "-9223372036854775808"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- application menu, URL events

TEST_F(Glue, ApplicationMenuIsTheStandardOneAndItsQuitEndsTheLoop) {
  // The menu was built when the suite started the application. It is read from properties, which
  // remain although SetUp has cleared the call log.
  fake::Obj app = fake::get(fake::class_object("NSApplication"), "sharedApplication");
  fake::Obj bar = fake::get(app, "mainMenu");
  ASSERT_NE(bar, nullptr);
  std::vector<std::string> titles;
  std::vector<fake::Obj> submenus;
  for (fake::Obj top : fake::menu_items(bar)) {
    titles.push_back(fake::text(fake::get(top, "title")));
    submenus.push_back(fake::get(top, "submenu"));
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Vornix", "File", "Edit", "View", "Window", "Help"}));
  // The submenus follow the order of the titles, so index 4 is Window and 5 is Help. AppKit needs
  // these two named explicitly to manage them.
  EXPECT_EQ(fake::get(app, "windowsMenu"), submenus[4]);
  EXPECT_EQ(fake::get(app, "helpMenu"), submenus[5]);

  fake::Obj quit = nullptr;
  for (fake::Obj item : fake::menu_items(submenus[0])) {
    if (fake::text(fake::get(item, "title")) == "Quit Vornix") quit = item;
  }
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(fake::text(fake::get(quit, "keyEquivalent")), "q");
  EXPECT_EQ(fake::text(fake::get(quit, "action")), "quitApplication:");
  // Quitting goes through the glue's own target, so the host hears of it through its quit callback
  // and can end the loop itself.
  send<void>(fake::get(quit, "target"), sel("quitApplication:"), quit);
  EXPECT_EQ(rec().quits, 1);
  EXPECT_TRUE(rec().menu_items.empty());  // never the tray's handler

  std::vector<std::string> edit;
  for (fake::Obj item : fake::menu_items(submenus[2])) {
    // Separators carry no action, so they are skipped; the remaining actions are compared in menu
    // order.
    if (fake::get(item, "separator") == nullptr)
      edit.push_back(fake::text(fake::get(item, "action")));
  }
  EXPECT_EQ(edit,
            (std::vector<std::string>{"undo:", "redo:", "cut:", "copy:", "paste:", "selectAll:"}));
}

TEST_F(Glue, UrlEventsOfTheSchemesReachTheHost) {
  ASSERT_EQ(registration().size(), 1u);
  const auto& r = registration()[0];
  EXPECT_EQ(fake::class_name(as_obj(r.args[0])), "ShellTarget");
  // The runtime keeps one SEL for each selector name, so comparing the pointers is enough.
  EXPECT_EQ(r.args[1], reinterpret_cast<std::uintptr_t>(sel("handleURLEvent:withReplyEvent:")));
  EXPECT_EQ(r.args[2], 0x4755524Cu);  // 'GURL'
  EXPECT_EQ(r.args[3], 0x4755524Cu);
  // A new target instance is enough here: the URL reaches the host without any state having been
  // set on the object.
  fake::Obj target = fake::make("ShellTarget");
  fake::Obj event = fake::make("NSAppleEventDescriptor");
  fake::Obj direct = fake::make("NSAppleEventDescriptor");
  fake::set(direct, "stringValue", fake::string("zelhub://auth/sso?token=abc"));
  // The property name is the whole selector with its colon, because the generic rule looks up a
  // getter by its selector, arguments or not. The keyword is checked separately through the call
  // log.
  fake::set(event, "paramDescriptorForKeyword:", direct);
  send<void>(target, sel("handleURLEvent:withReplyEvent:"), event, static_cast<void*>(nullptr));
  EXPECT_EQ(rec().url_events, std::vector<std::string>{"zelhub://auth/sso?token=abc"});
  const auto asked = fake::calls("paramDescriptorForKeyword:");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].args[0], 0x2D2D2D2Du);  // keyDirectObject
}

TEST_F(Glue, PostedWorkRunsOnceOnTheMainQueue) {
  int runs = 0;
  mac::post(&runs, [](void* c) { ++*static_cast<int*>(c); });
  // Posting must not run the work in place, even though the caller is on the main thread; it runs
  // only when the queue is drained.
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(fake::drain_main_queue(), 1u);
  EXPECT_EQ(runs, 1);
}

}  // namespace
