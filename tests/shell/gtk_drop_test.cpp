// Drops onto a page in a real window, dragged as a person drags: the pointer goes through the X
// server (XTest) from a drag source window of the test's own to the web view. A drop outside the
// page's drop zone never navigates the window (the engine would load the dropped link, and the
// navigation hooks would hand it to the browser); a drop on the zone reaches the page. Needs a
// display: run through run_gui.sh.
#include <shell/gtk/backend.hpp>
#include <shell/shell.hpp>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "page_context.hpp"

// Last: Xlib's macros (None, True, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace std::chrono_literals;

constexpr const char* dropped_link = "https://elsewhere.test/dropped";

// The window sits at 0,0 (no window manager); the drop zone fills its lower right corner.
constexpr std::string_view index_html = R"(<!doctype html><html><body style="margin:0">
<div id="zone" style="position:fixed;right:0;bottom:0;width:300px;height:200px">drop here</div>
<script>
const report = (r) => { location.href = 'https://report.test/?r=' + encodeURIComponent(r); };
const zone = document.getElementById('zone');
zone.addEventListener('dragover', (e) => e.preventDefault());
zone.addEventListener('drop', (e) => {
  e.preventDefault();
  report('dropped ' + e.dataTransfer.types.join(','));
});
report('ready');
</script></body></html>)";

// A drag with the primary button from (x0, y0) to (x1, y1), paced as a hand moves.
void drag(int x0, int y0, int x1, int y1) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
  const auto move = [&](int x, int y) {
    XTestFakeMotionEvent(display, -1, x, y, 0);
    XSync(display, False);
    std::this_thread::sleep_for(30ms);
  };
  move(x0, y0);
  std::this_thread::sleep_for(300ms);
  XTestFakeButtonEvent(display, 1, True, 0);
  XSync(display, False);
  constexpr int steps = 40;
  for (int i = 1; i <= steps; ++i) move(x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps);
  std::this_thread::sleep_for(300ms);
  XTestFakeButtonEvent(display, 1, False, 0);
  XSync(display, False);
  XCloseDisplay(display);
}

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                      gpointer) {
  const gchar* uris[] = {dropped_link, nullptr};
  gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
}

// A window of the test's own at 900,100 from which a link is dragged, as from a browser.
void show_drag_source() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_move(GTK_WINDOW(window), 900, 100);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("a link"));
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_add_uri_targets(box);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  gtk_widget_show_all(window);
}

TEST(Drops, ADropOutsideTheZoneLeavesTheWindowOnItsPageAndOneOnItReachesThePage) {
  std::mutex mutex;
  std::vector<std::string> navigations;  // what the hooks were asked, after the page was ready
  std::string dropped;
  std::thread hand;
  bool ready = false;
  shell::Builder builder;
  shell::Plugin guard;
  guard.name = "guard";
  guard.on_navigation = [&](shell::WebView view, const url::Url& target,
                            const shell::NavigationInfo&) {
    std::string r;
    for (const auto& [key, value] : url::urlencoded_parse(target.query().value_or(""))) {
      if (key == "r") r = value;
    }
    std::lock_guard lock(mutex);
    if (ready) navigations.push_back(target.href());
    if (target.host() != "report.test") return target.scheme() == "app";
    if (r == "ready" && !ready) {
      ready = true;
      show_drag_source();
      // Outside the zone first, then onto it: the page's report of the second ends the run.
      hand = std::thread([] {
        drag(1000, 200, 200, 300);
        std::this_thread::sleep_for(500ms);
        drag(1000, 200, 650, 500);
      });
    } else if (r.starts_with("dropped")) {
      dropped = r;
      view.app().exit(0);
    }
    return false;
  };
  builder.plugin(std::move(guard));
  builder.setup([](shell::App& app) -> std::expected<void, std::string> {
    app.runtime().after(std::chrono::seconds(60), [app] { app.exit(99); });
    return {};
  });
  auto status = builder.run(
      test_support::page_context("app.vornix.hub.desktop.droptest", {{"/index.html", index_html}}),
      shell::gtk::make_backend());
  if (hand.joinable()) hand.join();
  ASSERT_TRUE(status.has_value()) << status.error();
  ASSERT_EQ(*status, 0) << "the drop on the zone never reached the page";
  std::lock_guard lock(mutex);
  EXPECT_TRUE(dropped.starts_with("dropped ") && dropped.find("text/uri-list") != std::string::npos)
      << dropped;
  // The page's own report is the only navigation: the dropped link was never put to the hooks.
  for (const auto& href : navigations) EXPECT_NE(href, dropped_link);
}

}  // namespace
