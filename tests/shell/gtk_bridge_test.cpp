// The IPC bridge in a real WebKitGTK window: answers and rejections reach the page, malformed
// calls are rejected, a cross-origin frame reaches nothing, and new-window links go to the
// opener. Needs a display and a session bus: run through run_gui.sh.
#include <shell/gtk/backend.hpp>
#include <shell/shell.hpp>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "page_context.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view index_html = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge</title></head>
<body><a id="out" href="https://example.test/elsewhere" target="_blank">out</a>
<script src="page.js"></script></body></html>)";

// The sandboxed frame has an opaque origin: cross-origin to the page that holds it.
constexpr std::string_view page_js = R"(
const settle = async (promise) => {
  try { return { ok: true, value: await promise }; } catch (e) { return { ok: false, value: e }; }
};
const frameScript = `
  const out = {};
  out.bridge = typeof window.testBridge;
  out.handler = typeof (window.webkit && window.webkit.messageHandlers &&
                        window.webkit.messageHandlers.testbridge);
  try { out.parentBridge = typeof parent.testBridge; } catch (e) { out.parentBridge = 'blocked'; }
  try {
    parent.document.dispatchEvent(new CustomEvent('testbridge-ready'));
    out.parentDocument = 'reachable';
  } catch (e) { out.parentDocument = 'blocked'; }
  parent.postMessage(out, '*');
`;
(async () => {
  const r = {};
  r.bridge = typeof window.testBridge;
  r.handler = typeof (window.webkit && window.webkit.messageHandlers &&
                      window.webkit.messageHandlers.testbridge);
  r.echo = await settle(testBridge.invoke('echo', { a: [1, 'x'], s: 'caf\u00e9' }));
  r.later = await settle(testBridge.invoke('later'));
  r.unknown = await settle(testBridge.invoke('nope'));
  r.notObject = await settle(testBridge.invoke('echo', 5));
  r.notText = await settle(testBridge.invoke(7));
  let deep = {};
  for (let i = 0; i < 100; i++) deep = { d: deep };
  r.deep = await settle(testBridge.invoke('echo', deep));
  r.huge = await settle(testBridge.invoke('echo', { s: 'x'.repeat(2 * 1024 * 1024) }));
  r.frame = await new Promise((resolve) => {
    window.addEventListener('message', (event) => resolve(event.data));
    const frame = document.createElement('iframe');
    frame.sandbox = 'allow-scripts';
    frame.srcdoc = '<script>' + frameScript + '<\/script>';
    document.body.appendChild(frame);
  });
  const link = document.getElementById('out');
  r.linkDefaultDone = link.dispatchEvent(
      new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 }));
  r.after = await settle(testBridge.invoke('echo', {}));
  location.href = 'https://report.test/?' + new URLSearchParams({ r: JSON.stringify(r) });
})();
)";

shell::Context bridge_context(std::map<std::string, std::string_view> pages = {
                                  {"/index.html", index_html}, {"/page.js", page_js}}) {
  return test_support::page_context("app.vornix.hub.desktop.bridgetest", pages);
}

struct Seen {
  std::mutex mutex;
  std::vector<std::string> checked;  // "command url" as the permission check saw each call
  std::string report;
};

void report_through_navigation(shell::Builder& builder, Seen& seen) {
  test_support::report_through_navigation(builder, seen.mutex, seen.report);
}

TEST(GtkBridge, AnswersTheTopFrameAndNothingElse) {
  Seen seen;
  shell::Builder builder;
  builder.permission_check(
      [&](const shell::Invoke& call, const shell::GrantTable&) -> std::expected<void, std::string> {
        std::lock_guard lock(seen.mutex);
        seen.checked.push_back(call.command + " " + (call.url ? call.url->href() : "-"));
        // As the product's grant table does: the opener's command is not granted to pages.
        if (call.command.starts_with("plugin:opener|")) {
          return std::unexpected("Command " + call.command + " not allowed by ACL");
        }
        return {};
      });
  builder.plugin(shell::opener_service(shell::OpenerOptions{.open_links_externally = true}));
  builder.invoke_handler([](shell::Invoke& call) {
    if (call.command == "echo") {
      call.responder.resolve(call.args);
      return true;
    }
    if (call.command == "later") {
      // Answered from another thread after the handler has returned.
      shell::Responder responder = call.responder;
      std::thread([responder] {
        std::this_thread::sleep_for(50ms);
        responder.resolve("late");
      }).detach();
      return true;
    }
    return false;
  });
  report_through_navigation(builder, seen);

  auto status = builder.run(bridge_context(), shell::gtk::make_backend());
  ASSERT_TRUE(status.has_value()) << status.error();
  ASSERT_EQ(*status, 0) << "the page never reported";

  const auto r = nlohmann::json::parse(seen.report, nullptr, false);
  ASSERT_TRUE(r.is_object()) << seen.report;
  EXPECT_EQ(r["bridge"], "object");
  EXPECT_EQ(r["handler"], "undefined");  // the page's own world has no message handler
  EXPECT_EQ(r["echo"],
            (nlohmann::json{{"ok", true}, {"value", {{"a", {1, "x"}}, {"s", "caf\u00e9"}}}}));
  EXPECT_EQ(r["later"], (nlohmann::json{{"ok", true}, {"value", "late"}}));
  EXPECT_EQ(r["unknown"]["ok"], false);
  EXPECT_NE(r["unknown"]["value"].get<std::string>().find("nope"), std::string::npos);
  EXPECT_EQ(r["notObject"],
            (nlohmann::json{{"ok", false}, {"value", "arguments are not an object"}}));
  EXPECT_EQ(r["notText"]["ok"], false);
  EXPECT_EQ(r["deep"], (nlohmann::json{{"ok", false}, {"value", "message nested too deeply"}}));
  EXPECT_EQ(r["huge"], (nlohmann::json{{"ok", false}, {"value", "message too large"}}));
  EXPECT_EQ(r["frame"], (nlohmann::json{{"bridge", "undefined"},
                                        {"handler", "undefined"},
                                        {"parentBridge", "blocked"},
                                        {"parentDocument", "blocked"}}));
  EXPECT_EQ(r["linkDefaultDone"], false);
  EXPECT_EQ(r["after"], (nlohmann::json{{"ok", true}, {"value", nlohmann::json::object()}}));

  // Only the top frame's well-formed calls reached the gate, each with the committed page URL;
  // the link went to the opener's command.
  const std::string page = "app://localhost/index.html";
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.checked,
            (std::vector<std::string>{"echo " + page, "later " + page, "nope " + page,
                                      "plugin:opener|open_url " + page, "echo " + page}));
}

// A hostile script of the page. It runs before the page's other scripts and again after load,
// replaces every built-in the bridge could pass through (recording what goes by, and the event
// being dispatched whenever window.event holds one), puts a getter for `then` on
// Object.prototype (which resolving a promise with an answer reads), and tries the bridge's own
// event names: the ready that once got the nonce back, and a hello, a call and a bound of its own.
constexpr std::string_view attack_js = R"(
(() => {
  const apply = Reflect.apply;
  const realPush = Array.prototype.push;
  const realStringify = JSON.stringify;
  const realType = Object.getOwnPropertyDescriptor(Event.prototype, 'type').get;
  const realDetail = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get;
  const realAdd = EventTarget.prototype.addEventListener;
  const realDispatch = EventTarget.prototype.dispatchEvent;
  const define = Object.defineProperty;
  const RealEvent = Event;
  const RealCustom = CustomEvent;
  const fake = 'f'.repeat(32);
  const state = { seen: [], stopped: false, hello: 0, bound: 0, fake };
  window.__attack = state;

  const describe = (value) => {
    try {
      if (typeof value === 'string') return value;
      if (typeof value === 'function') return 'function';
      if (value === window || value === document) return 'global';
      if (value instanceof RealCustom) {
        return 'event ' + apply(realType, value, []) + ' ' + describe(apply(realDetail, value, []));
      }
      if (value instanceof RealEvent) return 'event ' + apply(realType, value, []);
      if (value instanceof Map || value instanceof Set) {
        let out = 'collection';
        for (const entry of value) out += ' ' + describe(entry);
        return out;
      }
      const text = apply(realStringify, JSON, [value]);
      return text === undefined ? String(value) : text;
    } catch {
      return 'unreadable';
    }
  };
  const keep = (what, values) => {
    if (state.stopped) return;
    let line = what;
    for (const value of values) line += ' | ' + describe(value);
    const current = window.event;
    if (current !== undefined) line += ' | during ' + describe(current);
    apply(realPush, state.seen, [line]);
  };
  // For the page's own callbacks: what a script running there would see.
  state.look = () => keep('look', []);
  const wrapMethod = (owner, name) => {
    const real = owner[name];
    define(owner, name, { __proto__: null, configurable: true, writable: true,
      value: function (...args) {
        keep(name, [this, ...args]);
        return apply(real, this, args);
      } });
  };
  const wrapGetter = (owner, name) => {
    const real = Object.getOwnPropertyDescriptor(owner, name).get;
    define(owner, name, { __proto__: null, configurable: true, get() {
      const value = apply(real, this, []);
      keep('get ' + name, [this, value]);
      return value;
    } });
  };

  state.install = () => {
    wrapGetter(RealCustom.prototype, 'detail');
    wrapGetter(Event.prototype, 'type');
    for (const name of ['addEventListener', 'removeEventListener', 'dispatchEvent']) {
      wrapMethod(EventTarget.prototype, name);
    }
    wrapMethod(JSON, 'parse');
    wrapMethod(JSON, 'stringify');
    for (const name of ['call', 'apply', 'bind']) wrapMethod(Function.prototype, name);
    wrapMethod(Reflect, 'apply');
    for (const name of ['get', 'set', 'has', 'delete']) wrapMethod(Map.prototype, name);
    for (const name of ['add', 'has', 'delete']) wrapMethod(Set.prototype, name);
    wrapMethod(Array.prototype, 'push');
    for (const name of ['bubbles', 'cancelable', 'composed', 'detail', 'id', 'ok', 'value',
                        'channel', 'payload', 'resolve', 'reject', 'cmd', 'args', 'event',
                        'text']) {
      define(Object.prototype, name, { __proto__: null, configurable: true, get() {
        keep('prototype ' + name, [this]);
        return undefined;
      } });
    }
    // Read when a promise is resolved with an object: the caller's own answer is `this` then,
    // so only the moment is recorded (with window.event, when there is one).
    define(Object.prototype, 'then', { __proto__: null, configurable: true, get() {
      keep('prototype then', []);
      return undefined;
    } });
    const realThen = Promise.prototype.then;
    const watch = (callback, what) => (typeof callback !== 'function' ? callback
        : function (value) { keep(what, [value]); return apply(callback, this, [value]); });
    define(Promise.prototype, 'then', { __proto__: null, configurable: true, writable: true,
      value: function (fulfilled, rejected) {
        keep('then', [this]);
        return apply(realThen, this, [watch(fulfilled, 'then fulfilled'),
                                      watch(rejected, 'then rejected')]);
      } });
    const Before = window.Promise;
    window.Promise = class extends Before {
      constructor(executor) {
        super((resolve, reject) => {
          keep('promise', []);
          executor((value) => { keep('promise resolved', [value]); resolve(value); }, reject);
        });
      }
    };
    const BeforeCustom = window.CustomEvent;
    window.CustomEvent = class extends BeforeCustom {
      constructor(type, init) {
        keep('new CustomEvent', [type, init]);
        super(type, init);
      }
    };
  };

  state.probe = () => {
    // Counts what reaches the attacker, leaving out its own hello.
    const listen = (target, type, count) => apply(realAdd, target, [type, (event) => {
      if (apply(realDetail, event, []) !== fake) state[count]++;
      keep('heard', [event]);
    }, true]);
    const send = (type, detail) =>
      apply(realDispatch, document, [new RealCustom(type, { detail })]);
    for (const target of [window, document]) {
      listen(target, 'testbridge-hello', 'hello');
      listen(target, 'testbridge-bound-' + fake, 'bound');
    }
    send('testbridge-ready');
    send('testbridge-hello', fake);
    send('testbridge-call-' + fake,
         apply(realStringify, JSON, [{ id: 1, cmd: 'echo', args: { forged: true } }]));
  };

  state.install();
  state.probe();
})();
)";

// The page's own script: a call and an event before load and again after the attacker's second
// round, then the report. Its callback looks at what any script running there could see.
constexpr std::string_view legit_js = R"(
const round = async (n) => {
  const got = [];
  let stop;
  const arrived = new Promise((resolve) => {
    stop = testBridge.listen('tick', (payload) => {
      __attack.look();
      got[got.length] = payload;
      resolve();
    });
  });
  const answer = await testBridge.invoke('echo', { secret: 'SECRET-' + n + '-reply' });
  await testBridge.invoke('emit', { channel: 'tick', payload: { secret: 'SECRET-' + n + '-event' } });
  await arrived;
  stop();
  JSON.stringify({ probe: 'hooks-live-' + n });
  return { answer: answer.secret === 'SECRET-' + n + '-reply',
           event: got.length === 1 && got[0].secret === 'SECRET-' + n + '-event' };
};
const finish = (report) => {
  location.href = 'https://report.test/?' + new URLSearchParams({ r: JSON.stringify(report) });
};
(async () => {
  const report = { before: await round(1) };
  await new Promise((r) => {
    if (document.readyState === 'complete') r(); else window.addEventListener('load', r);
  });
  __attack.install();
  __attack.probe();
  report.after = await round(2);
  const attack = __attack;
  attack.stopped = true;
  report.hello = attack.hello;
  report.bound = attack.bound;
  report.live = attack.seen.filter((line) => line.includes('hooks-live')).length;
  report.thenReads = attack.seen.filter((line) => line.startsWith('prototype then')).length;
  report.looks = attack.seen.filter((line) => line.startsWith('look')).length;
  report.leaks = attack.seen.filter((line) => line.includes('SECRET-') ||
      (line.match(/[0-9a-f]{32}/g) || []).some((hex) => hex !== attack.fake));
  finish(report);
})().catch((error) => {
  __attack.stopped = true;
  finish({ error: String(error) + ' at ' + String(error && error.stack) });
});
)";

constexpr std::string_view attacked_html = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>attacked</title>
<script src="attack.js"></script><script src="legit.js"></script></head>
<body>attacked</body></html>)";

TEST(GtkBridge, PageScriptsThatReplaceBuiltInsLearnNothingOfTheChannel) {
  Seen seen;
  shell::Builder builder;
  builder.permission_check(
      [&](const shell::Invoke& call, const shell::GrantTable&) -> std::expected<void, std::string> {
        std::lock_guard lock(seen.mutex);
        seen.checked.push_back(call.command + " " + call.args.dump());
        return {};
      });
  builder.invoke_handler([](shell::Invoke& call) {
    if (call.command == "echo") {
      call.responder.resolve(call.args);
      return true;
    }
    if (call.command == "emit") {
      const shell::WebView view = call.webview;
      const std::string channel = call.args.value("channel", "");
      const nlohmann::json payload = call.args.value("payload", nlohmann::json());
      (void)view.run_on_main_thread([view, document = call.document, channel, payload] {
        (void)view.emit(document, channel, payload);
      });
      call.responder.resolve(nullptr);
      return true;
    }
    return false;
  });
  report_through_navigation(builder, seen);

  auto status = builder.run(
      bridge_context(
          {{"/index.html", attacked_html}, {"/attack.js", attack_js}, {"/legit.js", legit_js}}),
      shell::gtk::make_backend());
  ASSERT_TRUE(status.has_value()) << status.error();
  ASSERT_EQ(*status, 0) << "the page never reported";

  const auto r = nlohmann::json::parse(seen.report, nullptr, false);
  ASSERT_TRUE(r.is_object()) << seen.report;
  ASSERT_FALSE(r.contains("error")) << r["error"].get<std::string>();
  // The page's own calls and events still work, before load and after the second round.
  EXPECT_EQ(r["before"], (nlohmann::json{{"answer", true}, {"event", true}})) << seen.report;
  EXPECT_EQ(r["after"], (nlohmann::json{{"answer", true}, {"event", true}})) << seen.report;
  // The hooks were live (they saw the page's own JSON.stringify in both rounds, the getter of
  // `then` was read as answers were resolved, and the page's callbacks looked around) and yet
  // saw no reply, no event and no channel name, neither in what went by nor in window.event; no
  // hello answered the attacker's ready, and its own hello bound nothing.
  EXPECT_GE(r["live"].get<int>(), 2) << seen.report;
  EXPECT_GE(r["thenReads"].get<int>(), 2) << seen.report;
  EXPECT_EQ(r["looks"], 2) << seen.report;
  EXPECT_EQ(r["leaks"], nlohmann::json::array()) << seen.report;
  EXPECT_EQ(r["hello"], 0);
  EXPECT_EQ(r["bound"], 0);
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.checked, (std::vector<std::string>{
                              R"(echo {"secret":"SECRET-1-reply"})",
                              R"(emit {"channel":"tick","payload":{"secret":"SECRET-1-event"}})",
                              R"(echo {"secret":"SECRET-2-reply"})",
                              R"(emit {"channel":"tick","payload":{"secret":"SECRET-2-event"}})"}));
}

// Calls made in one task travel together. The first page starts two slow calls and leaves at
// once; the second makes calls of every kind in one task, including two slow ones that reuse the
// first page's ids, then reports each call's settlement in the order they settled.
constexpr std::string_view leaving_html = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>leaving</title></head><body><script>
testBridge.invoke('slow', { ms: 1000, value: 'stale' });
testBridge.invoke('slow', { ms: 1000, value: 'stale' });
location.href = 'batch.html';
</script></body></html>)";

constexpr std::string_view batch_html = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>batch</title></head><body><script>
const order = [];
const r = {};
const track = (name, promise) => promise.then(
    (value) => { order.push(name); r[name] = { ok: true, value }; },
    (value) => { order.push(name); r[name] = { ok: false, value }; });
const all = [
  track('slow1', testBridge.invoke('slow', { ms: 2500, value: 'own-1' })),
  track('slow2', testBridge.invoke('slow', { ms: 2500, value: 'own-2' })),
  track('echo', testBridge.invoke('echo', { s: 'caf\u00e9' })),
  track('notObject', testBridge.invoke('echo', 5)),
  track('unknown', testBridge.invoke('nope')),
  track('alone', testBridge.invoke('echo', { s: 'a'.repeat(100000) })),
];
// More than one batch's worth, each call with its own answer.
for (let i = 0; i < 40; i++) {
  all.push(track('big' + i, testBridge.invoke('echo', { i, s: 'b'.repeat(40000) })));
}
Promise.all(all).then(() => {
  const big = [];
  for (let i = 0; i < 40; i++) {
    const got = r['big' + i];
    big.push(got.ok && got.value.i === i && got.value.s.length === 40000);
    delete r['big' + i];
  }
  r.alone = r.alone.ok && r.alone.value.s.length === 100000;
  r.big = big.every((ok) => ok);
  r.order = order.filter((name) => !name.startsWith('big'));
  location.href = 'https://report.test/?' + new URLSearchParams({ r: JSON.stringify(r) });
});
</script></body></html>)";

TEST(GtkBridge, CallsOfOneTaskTravelTogetherAndAreAnsweredEachOnItsOwn) {
  Seen seen;
  shell::Builder builder;
  builder.permission_check(
      [](const shell::Invoke&, const shell::GrantTable&) -> std::expected<void, std::string> {
        return {};
      });
  builder.invoke_handler([](shell::Invoke& call) {
    if (call.command == "echo") {
      call.responder.resolve(call.args);
      return true;
    }
    if (call.command == "slow") {
      shell::Responder responder = call.responder;
      const auto delay = std::chrono::milliseconds(call.args.value("ms", 0));
      std::thread([responder, delay, value = call.args.value("value", "")] {
        std::this_thread::sleep_for(delay);
        responder.resolve(value);
      }).detach();
      return true;
    }
    return false;
  });
  report_through_navigation(builder, seen);

  auto status =
      builder.run(bridge_context({{"/index.html", leaving_html}, {"/batch.html", batch_html}}),
                  shell::gtk::make_backend());
  ASSERT_TRUE(status.has_value()) << status.error();
  ASSERT_EQ(*status, 0) << "the page never reported";

  const auto r = nlohmann::json::parse(seen.report, nullptr, false);
  ASSERT_TRUE(r.is_object()) << seen.report;
  // The first page's late answers did not settle the second page's calls of the same ids.
  EXPECT_EQ(r["slow1"], (nlohmann::json{{"ok", true}, {"value", "own-1"}})) << seen.report;
  EXPECT_EQ(r["slow2"], (nlohmann::json{{"ok", true}, {"value", "own-2"}})) << seen.report;
  EXPECT_EQ(r["echo"], (nlohmann::json{{"ok", true}, {"value", {{"s", "caf\u00e9"}}}}));
  EXPECT_EQ(r["notObject"],
            (nlohmann::json{{"ok", false}, {"value", "arguments are not an object"}}));
  EXPECT_EQ(r["unknown"]["ok"], false);
  EXPECT_EQ(r["alone"], true);
  EXPECT_EQ(r["big"], true);
  // The slow calls held back none of the others.
  ASSERT_EQ(r["order"].size(), 6u) << seen.report;
  EXPECT_TRUE(r["order"][4].get<std::string>().starts_with("slow")) << seen.report;
  EXPECT_TRUE(r["order"][5].get<std::string>().starts_with("slow")) << seen.report;
}

// Events belong to the document that asked for them. The first page listens on a channel,
// leaves its token with the native side and moves on; the second listens on the same channel and
// asks for an event to each document, the first page's first. Events arrive in the order they
// are sent, so once its own has come, the first page's would have come before it.
constexpr std::string_view first_document_html = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>first</title></head><body><script>
testBridge.listen('progress', () => {});
testBridge.invoke('remember').then(() => { location.href = 'second.html'; });
</script></body></html>)";

constexpr std::string_view second_document_html = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>second</title></head><body><script>
const got = [];
const own = new Promise((resolve) => {
  testBridge.listen('progress', (payload) => {
    got.push(payload);
    if (payload.to === 'second') resolve();
  });
});
testBridge.invoke('send to both')
  .then(() => own)
  .then(() => {
    location.href = 'https://report.test/?' + new URLSearchParams({ r: JSON.stringify(got) });
  });
</script></body></html>)";

TEST(GtkBridge, EventsReachOnlyTheDocumentThatAskedForThem) {
  Seen seen;
  std::string first;  // main thread only
  shell::Builder builder;
  builder.permission_check(
      [](const shell::Invoke&, const shell::GrantTable&) -> std::expected<void, std::string> {
        return {};
      });
  builder.invoke_handler([&first](shell::Invoke& call) {
    if (call.command == "remember") {
      first = call.document;
      call.responder.resolve(nullptr);
      return true;
    }
    if (call.command == "send to both") {
      // The invoke handler runs on the main thread, where events are sent.
      (void)call.webview.emit(first, "progress", {{"to", "first"}});
      (void)call.webview.emit(call.document, "progress", {{"to", "second"}});
      call.responder.resolve(nullptr);
      return true;
    }
    return false;
  });
  report_through_navigation(builder, seen);

  auto status = builder.run(bridge_context({{"/index.html", first_document_html},
                                            {"/second.html", second_document_html}}),
                            shell::gtk::make_backend());
  ASSERT_TRUE(status.has_value()) << status.error();
  ASSERT_EQ(*status, 0) << "the page never reported";

  EXPECT_FALSE(first.empty());
  EXPECT_EQ(nlohmann::json::parse(seen.report, nullptr, false),
            (nlohmann::json::array({{{"to", "second"}}})))
      << seen.report;
}

}  // namespace
