// The engine settings leave a hub page what it uses: WebGL (drawing and reading back), WebGL 2,
// audio, video, notifications and the clipboard, in a real WebKitGTK window. Needs a display and
// a session bus: run through run_gui.sh.
#include <shell/gtk/backend.hpp>
#include <shell/shell.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "page_context.hpp"

namespace {

constexpr std::string_view index_html = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>engine</title></head>
<body><canvas id="c" width="4" height="4"></canvas><script src="page.js"></script></body></html>)";

// Sets the drawing buffer to opaque red and reads one pixel back, so clearColor(1, 0, 0, 1) has to
// come out as the bytes 255,0,0,255; a context that exists but draws nothing fails. A throwing
// AudioContext stores its error text where "function" is expected, so the failed comparison shows
// the cause. The navigation comes last because it carries the finished object out in its query.
constexpr std::string_view page_js = R"(
const r = {};
const gl = document.getElementById('c').getContext('webgl');
if (gl) {
  gl.clearColor(1, 0, 0, 1);
  gl.clear(gl.COLOR_BUFFER_BIT);
  const pixel = new Uint8Array(4);
  gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
  r.webgl = Array.from(pixel).join(',');
}
r.webgl2 = Boolean(document.createElement('canvas').getContext('webgl2'));
try { r.audio = typeof new AudioContext().createOscillator; } catch (e) { r.audio = String(e); }
r.video = document.createElement('video').canPlayType('video/webm; codecs="vp8"');
r.notification = typeof Notification;
r.clipboard = typeof (navigator.clipboard && navigator.clipboard.writeText);
location.href = 'https://report.test/?' + new URLSearchParams({ r: JSON.stringify(r) });
)";

TEST(GtkEngine, LeavesPagesWebGlAudioVideoNotificationsAndClipboard) {
  std::mutex mutex;
  std::string report;
  shell::Builder builder;
  // Takes the mutex and the string by reference, so both are declared ahead of the builder and
  // outlive the run.
  test_support::report_through_navigation(builder, mutex, report);
  auto status = builder.run(
      test_support::page_context("app.vornix.hub.desktop.enginetest",
                                 {{"/index.html", index_html}, {"/page.js", page_js}}),
      shell::gtk::make_backend());
  ASSERT_TRUE(status.has_value()) << status.error();
  ASSERT_EQ(*status, 0) << "the page never reported";

  // With exceptions turned off, malformed text yields a discarded value instead of a throw. The
  // is_object check then fails and prints the raw report.
  const auto r = nlohmann::json::parse(report, nullptr, false);
  ASSERT_TRUE(r.is_object()) << report;
  EXPECT_EQ(r["webgl"], "255,0,0,255") << report;
  EXPECT_EQ(r["webgl2"], true) << report;
  EXPECT_EQ(r["audio"], "function") << report;
  // canPlayType answers "maybe" or "probably" for a type it may play and an empty string for one
  // it cannot, so the test accepts either wording.
  EXPECT_NE(r["video"], "") << report;
  EXPECT_EQ(r["notification"], "function") << report;
  EXPECT_EQ(r["clipboard"], "function") << report;
}

}  // namespace
