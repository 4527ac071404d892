// Drops onto a page in a real window, dragged as a person drags: the pointer goes through the X
// server (XTest) from a drag source window of the test's own to the web view. Each run drags the
// same thing twice: first outside the page's drop zone, then onto it, whose report ends the run.
// A drop outside the zone never navigates the window (the engine would load the dropped link or
// file, and the navigation hooks would hand a link to the browser) and gives the page no drop
// event; a drop on the zone reaches the page, dropped files as files. Needs a display: run
// through run_gui.sh.
#include <unistd.h>

#include <shell/gtk/backend.hpp>
#include <shell/log.hpp>
#include <shell/shell.hpp>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "log_lines.hpp"
#include "page_context.hpp"

// Last: Xlib's macros (None, True, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The window (800x600) sits at 0,0 (no window manager); the drop zone fills its lower right
// corner. Every drop event the document sees is counted.
constexpr std::string_view page_start = R"(<!doctype html><html><body style="margin:0">
<div id="zone" style="position:fixed;right:0;bottom:0;width:300px;height:200px">drop here</div>
<script>
const report = (r) => { location.href = 'https://report.test/?r=' + encodeURIComponent(r); };
const zone = document.getElementById('zone');
let drops = 0;
document.addEventListener('drop', () => { drops += 1; }, true);
zone.addEventListener('dragover', (e) => e.preventDefault());
)";

constexpr std::string_view page_end = R"(
report('ready');
</script></body></html>)";

std::string link_page() {
  return std::string(page_start) + R"(zone.addEventListener('drop', (e) => {
  e.preventDefault();
  report('dropped ' + e.dataTransfer.types.join(','));
});)" + std::string(page_end);
}

// The zone reports what a page can learn of the dropped files: names, types, sizes and bytes.
std::string files_page() {
  return std::string(page_start) + R"(zone.addEventListener('drop', async (e) => {
  e.preventDefault();
  const types = Array.from(e.dataTransfer.types);
  const files = Array.from(e.dataTransfer.files);
  const bytes = async (name) => {
    const file = files.find((f) => f.name === name);
    return file ? Array.from(new Uint8Array(await file.arrayBuffer())) : null;
  };
  report(JSON.stringify({
    drops, types, files: files.map((f) => [f.name, f.type, f.size]),
    png: await bytes('picture.png'), text: await bytes('notes.txt'),
  }));
});)" + std::string(page_end);
}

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

// What the drag source offers as text/uri-list. Main thread.
std::vector<std::string> offered;

// As a file manager or a browser offers it: the URI list, and the same as text.
void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list")) {
    std::string text;
    for (const auto& uri : offered) text += uri + "\n";
    gtk_selection_data_set_text(data, text.c_str(), -1);
    return;
  }
  std::vector<gchar*> uris;
  for (auto& uri : offered) uris.push_back(uri.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

// A window of the test's own at 900,100 from which `offered` is dragged, as from a browser or a
// file manager. Made once: it outlives each run's window.
void show_drag_source() {
  static GtkWidget* window = nullptr;
  if (window != nullptr) return;
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_move(GTK_WINDOW(window), 900, 100);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  gtk_target_list_add_text_targets(targets, 0);
  gtk_drag_source_set_target_list(box, targets);
  gtk_target_list_unref(targets);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  gtk_widget_show_all(window);
}

struct DropRun {
  int status = -1;
  std::string report;                    // the zone's report
  std::vector<std::string> navigations;  // what the hooks were asked after the page was ready
};

// Opens `page` at `zoom`, drags `uris` outside the zone and then onto it, and returns the zone's
// report.
DropRun drop_outside_then_on_zone(const std::string& page, std::vector<std::string> uris,
                                  double zoom = 1.0) {
  offered = std::move(uris);
  std::mutex mutex;
  DropRun run;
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
    if (ready) run.navigations.push_back(target.href());
    if (target.host() != "report.test") return target.scheme() == "app";
    if (r == "ready" && !ready) {
      ready = true;
      show_drag_source();
      hand = std::thread([] {
        drag(1000, 200, 100, 100);
        std::this_thread::sleep_for(500ms);
        drag(1000, 200, 650, 500);
      });
    } else if (r != "ready") {
      run.report = r;
      view.app().exit(0);
    }
    return false;
  };
  builder.plugin(std::move(guard));
  builder.setup([](shell::App& app) -> std::expected<void, std::string> {
    app.runtime().after(std::chrono::seconds(60), [app] { app.exit(99); });
    return {};
  });
  auto context =
      test_support::page_context("app.vornix.hub.desktop.droptest", {{"/index.html", page}});
  context.windows[0].zoom = zoom;
  auto status = builder.run(std::move(context), shell::gtk::make_backend());
  if (hand.joinable()) hand.join();
  if (!status) ADD_FAILURE() << status.error();
  run.status = status.value_or(-1);
  return run;
}

TEST(Drops, ALinkDroppedOutsideTheZoneIsNeverLoadedAndOneOnItReachesThePage) {
  constexpr const char* link = "https://elsewhere.test/dropped";
  const auto run = drop_outside_then_on_zone(link_page(), {link});
  ASSERT_EQ(run.status, 0) << "the drop on the zone never reached the page";
  EXPECT_TRUE(run.report.starts_with("dropped ") &&
              run.report.find("text/uri-list") != std::string::npos)
      << run.report;
  // The page's own report is the only navigation: the dropped link was never put to the hooks.
  for (const auto& href : run.navigations) EXPECT_NE(href, link);
}

std::string gchar_string(gchar* text) {
  std::string s(text != nullptr ? text : "");
  g_free(text);
  return s;
}

std::string file_uri(const fs::path& path) {
  return gchar_string(g_filename_to_uri(path.c_str(), nullptr, nullptr));
}

std::vector<unsigned char> write_file(const fs::path& path,
                                      const std::vector<unsigned char>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::vector<unsigned char> png_bytes() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
  gdk_pixbuf_fill(pixbuf, 0x3366ccff);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  std::vector<unsigned char> bytes(buffer, buffer + size);
  g_free(buffer);
  return bytes;
}

TEST(Drops, FilesDroppedOnTheZoneReachThePageAsFilesAndOutsideItGiveNothing) {
  test_support::LogLines warnings(shell::LogLevel::warn);
  const fs::path folder = fs::temp_directory_path() / ("drops-" + std::to_string(getpid()));
  fs::create_directories(folder / "a folder");
  const auto png = write_file(folder / "picture.png", png_bytes());
  const std::string text = "hello, 세계\n";
  const auto txt = write_file(folder / "notes.txt", {text.begin(), text.end()});
  // Beside the two files: a folder and a file that is gone by the time it is dropped. Zoomed,
  // the drop point on the zone lies inside the page's viewport only in the page's own pixels.
  const auto run =
      drop_outside_then_on_zone(files_page(),
                                {file_uri(folder / "picture.png"), file_uri(folder / "notes.txt"),
                                 file_uri(folder / "a folder"), file_uri(folder / "gone.txt")},
                                2.0);
  fs::remove_all(folder);
  ASSERT_EQ(run.status, 0) << "the drop on the zone never reached the page";
  const auto report = nlohmann::json::parse(run.report, nullptr, false);
  ASSERT_TRUE(report.is_object()) << run.report;
  // The drop outside the zone gave the document no drop event.
  EXPECT_EQ(report["drops"], 1) << run.report;
  EXPECT_EQ(report["types"], nlohmann::json({"Files"})) << run.report;
  EXPECT_EQ(report["files"], nlohmann::json({{"picture.png", "image/png", png.size()},
                                             {"notes.txt", "text/plain", txt.size()}}))
      << run.report;
  EXPECT_EQ(report["png"], nlohmann::json(png));
  EXPECT_EQ(report["text"], nlohmann::json(txt));
  // The window stayed on its page: the page's reports were all the hooks were asked.
  for (const auto& href : run.navigations)
    EXPECT_TRUE(href.starts_with("https://report.test/")) << href;
  // Each drop says why the folder and the vanished file were left out.
  const auto lines = warnings.lines();
  for (const char* name : {"a folder", "gone.txt"}) {
    EXPECT_EQ(std::ranges::count_if(
                  lines, [&](const std::string& l) { return l.find(name) != std::string::npos; }),
              2)
        << name;
  }
}

}  // namespace
