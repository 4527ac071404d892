// Zoom hot keys in a real window: key presses go through the X server (XTest), as a user's
// would. Needs a display: run through run_gui.sh.
#include <shell/gtk/backend.hpp>
#include <shell/shell.hpp>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib's macros (None, True, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "brotli_text.hpp"

namespace {

using namespace std::chrono_literals;

using test_support::compress;

// The page reports its CSS viewport width at load and after every resize (a zoom change is one).
constexpr std::string_view index_html = R"(<!doctype html><html><body><script>
const report = () => { location.href = 'https://report.test/?w=' + window.innerWidth; };
window.addEventListener('resize', report);
report();
</script></body></html>)";

// Presses Ctrl+`key` through XTest with the pointer over the window (no window manager: the
// keyboard follows the pointer).
void press_ctrl(KeySym key) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XTestFakeMotionEvent(display, -1, 400, 300, 0);
  const KeyCode ctrl = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode code = XKeysymToKeycode(display, key);
  XTestFakeKeyEvent(display, ctrl, True, 0);
  XTestFakeKeyEvent(display, code, True, 0);
  XTestFakeKeyEvent(display, code, False, 0);
  XTestFakeKeyEvent(display, ctrl, False, 0);
  XFlush(display);
  XCloseDisplay(display);
}

// Runs a window and presses each key once the page has reported the previous step (with the
// hot keys off no report follows a key: then each key gets a second to show an effect).
std::vector<int> run_with_keys(bool hotkeys, std::vector<KeySym> keys) {
  std::mutex mutex;
  std::vector<int> widths;
  shell::Channel<int> reports(16);
  shell::Context ctx;
  ctx.assets.origin = "app://localhost";
  ctx.identifier = "app.vornix.hub.desktop.zoomtest";
  shell::WindowConfig w;
  w.label = "main";
  w.url = "/index.html";
  w.width = 800;
  w.height = 600;
  w.zoom_hotkeys_enabled = hotkeys;
  ctx.windows.push_back(w);
  ctx.assets.files["/index.html"] = compress(index_html);

  shell::Builder builder;
  shell::Plugin guard;
  guard.name = "guard";
  guard.on_navigation = [&](shell::WebView, const url::Url& target, const shell::NavigationInfo&) {
    if (target.host() == "report.test") {
      for (const auto& [k, v] : url::urlencoded_parse(target.query().value_or(""))) {
        if (k != "w") continue;
        std::lock_guard lock(mutex);
        widths.push_back(std::atoi(v.c_str()));
        reports.try_send(widths.back());
      }
      return false;
    }
    return target.scheme() == "app";
  };
  builder.plugin(std::move(guard));
  builder.setup([keys, hotkeys, reports](shell::App& app) -> std::expected<void, std::string> {
    app.runtime().spawn([app, keys, hotkeys, reports] {
      // The first report: the page is up.
      if (!reports.receive_blocking_for(90s)) {
        app.exit(98);
        return;
      }
      for (KeySym key : keys) {
        press_ctrl(key);
        (void)reports.receive_blocking_for(hotkeys ? 60s : 1s);
      }
      app.exit(0);
    });
    return {};
  });
  auto status = builder.run(std::move(ctx), shell::gtk::make_backend());
  EXPECT_EQ(status, 0);
  std::lock_guard lock(mutex);
  return widths;
}

TEST(GtkZoom, CtrlPlusMinusAndZeroZoomThePage) {
  auto widths = run_with_keys(true, {XK_equal, XK_equal, XK_0, XK_minus});
  // Load, two steps in, back to 100 %, one step out.
  ASSERT_EQ(widths.size(), 5u);
  EXPECT_LT(widths[1], widths[0]);
  EXPECT_LT(widths[2], widths[1]);
  EXPECT_EQ(widths[3], widths[0]);
  EXPECT_GT(widths[4], widths[0]);
}

TEST(GtkZoom, NoZoomWhenTheHotKeysAreOff) {
  auto widths = run_with_keys(false, {XK_equal, XK_minus});
  ASSERT_FALSE(widths.empty());
  for (int w : widths) EXPECT_EQ(w, widths[0]);
}

}  // namespace
