// The IPC bridge in a real WebKitGTK window: answers and rejections reach the page, malformed
// calls are rejected, a cross-origin frame reaches nothing, and new-window links go to the
// opener. Needs a display and a session bus: run through run_gui.sh.
#include <shell/gtk/backend.hpp>
#include <shell/shell.hpp>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brotli_text.hpp"

namespace {

using namespace std::chrono_literals;

using test_support::compress;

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
  out.bridge = typeof window.zelHub;
  out.handler = typeof (window.webkit && window.webkit.messageHandlers &&
                        window.webkit.messageHandlers.zelhub);
  try { out.parentBridge = typeof parent.zelHub; } catch (e) { out.parentBridge = 'blocked'; }
  try {
    parent.document.dispatchEvent(new CustomEvent('zelhub-ready'));
    out.parentDocument = 'reachable';
  } catch (e) { out.parentDocument = 'blocked'; }
  parent.postMessage(out, '*');
`;
(async () => {
  const r = {};
  r.bridge = typeof window.zelHub;
  r.handler = typeof (window.webkit && window.webkit.messageHandlers &&
                      window.webkit.messageHandlers.zelhub);
  r.echo = await settle(zelHub.invoke('echo', { a: [1, 'x'], s: 'caf\u00e9' }));
  r.later = await settle(zelHub.invoke('later'));
  r.unknown = await settle(zelHub.invoke('nope'));
  r.notObject = await settle(zelHub.invoke('echo', 5));
  r.notText = await settle(zelHub.invoke(7));
  let deep = {};
  for (let i = 0; i < 100; i++) deep = { d: deep };
  r.deep = await settle(zelHub.invoke('echo', deep));
  r.huge = await settle(zelHub.invoke('echo', { s: 'x'.repeat(2 * 1024 * 1024) }));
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
  r.after = await settle(zelHub.invoke('echo', {}));
  location.href = 'https://report.test/?' + new URLSearchParams({ r: JSON.stringify(r) });
})();
)";

shell::Context bridge_context() {
  shell::Context ctx;
  ctx.identifier = "app.vornix.hub.desktop.bridgetest";
  ctx.package.name = "Larkmoor Hub";
  shell::WindowConfig w;
  w.label = "main";
  w.url = "/index.html";
  w.width = 800;
  w.height = 600;
  ctx.windows.push_back(w);
  ctx.assets.files["/index.html"] = compress(index_html);
  ctx.assets.files["/page.js"] = compress(page_js);
  return ctx;
}

struct Seen {
  std::mutex mutex;
  std::vector<std::string> checked;  // "command url" as the permission check saw each call
  std::string report;
};

TEST(GtkBridge, AnswersTheTopFrameAndNothingElse) {
  Seen seen;
  shell::Builder builder;
  builder.permission_check([&](const shell::Invoke& call, const nlohmann::json&)
                               -> std::expected<void, std::string> {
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
  shell::Plugin guard;
  guard.name = "guard";
  guard.on_navigation = [&](shell::WebView view, const url::Url& target) {
    if (target.host() == "report.test") {
      std::lock_guard lock(seen.mutex);
      for (const auto& [key, value] : url::urlencoded_parse(target.query().value_or(""))) {
        if (key == "r") seen.report = value;
      }
      view.app().exit(0);
      return false;
    }
    return target.scheme() == "app" || target.scheme() == "about";
  };
  builder.plugin(std::move(guard));
  builder.setup([](shell::App& app) -> std::expected<void, std::string> {
    app.runtime().after(60s, [app] { app.exit(99); });
    return {};
  });

  auto status = builder.run(bridge_context());
  ASSERT_TRUE(status.has_value()) << status.error();
  ASSERT_EQ(*status, 0) << "the page never reported";

  const auto r = nlohmann::json::parse(seen.report, nullptr, false);
  ASSERT_TRUE(r.is_object()) << seen.report;
  EXPECT_EQ(r["bridge"], "object");
  EXPECT_EQ(r["handler"], "undefined");  // the page's own world has no message handler
  EXPECT_EQ(r["echo"], (nlohmann::json{{"ok", true}, {"value", {{"a", {1, "x"}}, {"s", "caf\u00e9"}}}}));
  EXPECT_EQ(r["later"], (nlohmann::json{{"ok", true}, {"value", "late"}}));
  EXPECT_EQ(r["unknown"]["ok"], false);
  EXPECT_NE(r["unknown"]["value"].get<std::string>().find("nope"), std::string::npos);
  EXPECT_EQ(r["notObject"], (nlohmann::json{{"ok", false}, {"value", "arguments are not an object"}}));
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
  EXPECT_EQ(seen.checked, (std::vector<std::string>{"echo " + page, "later " + page, "nope " + page,
                                                    "plugin:opener|open_url " + page,
                                                    "echo " + page}));
}

}  // namespace
