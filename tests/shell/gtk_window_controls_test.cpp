// A window's controls in a real window: the find bar, the keys, printing, and the zoom and size
// kept between runs. Keys go through the X server (XTest), as a person's would. Needs a display:
// run through run_gui.sh, which also gives the run its own config folder.
#include <shell/gtk/backend.hpp>
#include <shell/shell.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// Last: Xlib's macros (None, True, ...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include "brotli_text.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto patience = 90s;

// Each page says what it is and its CSS width whenever it is shown (a load, or a page restored
// from the back-forward cache) and whenever its viewport changes (a zoom or a resize).
constexpr std::string_view report_script = R"(<script>
const report = (what) => { location.href = 'https://report.test/?' + what; };
addEventListener('pageshow', () => report('shown=' + location.pathname + '&w=' + innerWidth));
addEventListener('resize', () => report('w=' + innerWidth));
</script>)";

const std::string index_html = std::string(R"(<!doctype html><html><body>
<h1>Quarterly report</h1>
<p>One lantern by the door, a lantern on the stair.</p>
<p>A LANTERN in the hall; Lantern light everywhere.</p>
<p>The lantern shop sells lanterns: lantern.</p>
)") + std::string(report_script) +
                               "</body></html>";
const std::string second_html =
    "<!doctype html><html><body><p>Second page</p>" + std::string(report_script) + "</body></html>";

// ---- input through the X server

struct Mods {
  bool control = false;
  bool shift = false;
  bool alt = false;
};

// Presses `key` with `mods`, the pointer over the window (no window manager: the keyboard
// follows the pointer).
void press(KeySym key, Mods mods = {}) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XTestFakeMotionEvent(display, -1, 400, 300, 0);
  std::vector<KeyCode> held;
  if (mods.control) held.push_back(XKeysymToKeycode(display, XK_Control_L));
  if (mods.shift) held.push_back(XKeysymToKeycode(display, XK_Shift_L));
  if (mods.alt) held.push_back(XKeysymToKeycode(display, XK_Alt_L));
  for (KeyCode code : held) XTestFakeKeyEvent(display, code, True, 0);
  const KeyCode code = XKeysymToKeycode(display, key);
  XTestFakeKeyEvent(display, code, True, 0);
  XTestFakeKeyEvent(display, code, False, 0);
  for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(display, *it, False, 0);
  XFlush(display);
  XCloseDisplay(display);
}

// How many pixels of the window's area (at 0,0 without a window manager) are painted in the
// find highlight's yellow.
int highlighted_pixels() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return -1;
  XImage* image =
      XGetImage(display, DefaultRootWindow(display), 0, 0, 800, 600, AllPlanes, ZPixmap);
  int count = 0;
  for (int y = 0; image != nullptr && y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      const unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      if (r > 200 && g > 200 && b < 80) ++count;
    }
  }
  if (image != nullptr) XDestroyImage(image);
  XCloseDisplay(display);
  return count;
}

// Says the window is maximised the way a window manager says it, through its _NET_WM_STATE
// property (there is no window manager under the test's X server).
void set_maximized_by_window_manager(unsigned long xid) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
  const Atom values[] = {XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False),
                         XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False)};
  XChangeProperty(display, xid, state, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values), 2);
  XFlush(display);
  XCloseDisplay(display);
}

// Turns the mouse wheel one notch (`up`: away from the person) over the page with Ctrl held.
void ctrl_scroll(bool up) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XTestFakeMotionEvent(display, -1, 400, 300, 0);
  const KeyCode ctrl = XKeysymToKeycode(display, XK_Control_L);
  XTestFakeKeyEvent(display, ctrl, True, 0);
  XTestFakeButtonEvent(display, up ? 4 : 5, True, 0);
  XTestFakeButtonEvent(display, up ? 4 : 5, False, 0);
  XTestFakeKeyEvent(display, ctrl, False, 0);
  XFlush(display);
  XCloseDisplay(display);
}

void type(std::string_view letters) {
  for (char c : letters) press(XStringToKeysym(std::string(1, c).c_str()));
}

// ---- the window's widgets, read on the main thread

void collect(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  out.push_back(widget);
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
          collect(child, *static_cast<std::vector<GtkWidget*>*>(data));
        },
        &out);
  }
}

std::vector<GtkWidget*> toplevels() {
  std::vector<GtkWidget*> out;
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l != nullptr; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

GtkWindow* main_window() {
  for (GtkWidget* w : toplevels()) {
    if (const char* title = gtk_window_get_title(GTK_WINDOW(w));
        title != nullptr && std::string_view(title) == "Controls") {
      return GTK_WINDOW(w);
    }
  }
  return nullptr;
}

GtkWidget* widget_named(const char* name) {
  GtkWindow* window = main_window();
  if (window == nullptr) return nullptr;
  std::vector<GtkWidget*> all;
  collect(GTK_WIDGET(window), all);
  for (GtkWidget* w : all) {
    if (std::string_view(gtk_widget_get_name(w)) == name) return w;
  }
  return nullptr;
}

WebKitWebView* web_view() {
  GtkWindow* window = main_window();
  if (window == nullptr) return nullptr;
  std::vector<GtkWidget*> all;
  collect(GTK_WIDGET(window), all);
  for (GtkWidget* w : all) {
    if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
  }
  return nullptr;
}

// The print dialog open for the main window, if any.
GtkWidget* print_dialog() {
  for (GtkWidget* w : toplevels()) {
    if (GTK_IS_DIALOG(w) && gtk_widget_get_visible(w) &&
        gtk_window_get_transient_for(GTK_WINDOW(w)) == main_window()) {
      return w;
    }
  }
  return nullptr;
}

struct FindState {
  bool open = false;
  std::string count;
  std::string entry;
  bool operator==(const FindState&) const = default;
};

FindState find_state() {
  FindState state;
  if (GtkWidget* bar = widget_named("find-bar")) {
    state.open = gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(bar)) != FALSE;
  }
  if (GtkWidget* count = widget_named("find-count")) {
    state.count = gtk_label_get_text(GTK_LABEL(count));
  }
  if (GtkWidget* entry = widget_named("find-entry")) {
    state.entry = gtk_entry_get_text(GTK_ENTRY(entry));
  }
  return state;
}

std::string show(const FindState& s) {
  return std::string(s.open ? "open" : "closed") + " [" + s.count + "] [" + s.entry + "]";
}

// Runs `fn` on the main thread and hands back its value (from a worker thread).
template <class F>
auto on_main(const shell::App& app, F fn) -> decltype(fn()) {
  using T = decltype(fn());
  shell::Channel<T> result(1);
  (void)app.run_on_main_thread([result, fn] { result.try_send(fn()); });
  auto value = result.receive_blocking_for(patience);
  return value ? std::move(*value) : T{};
}

// Asks the main thread until `ready` holds there, or the patience is spent.
bool wait_until(const shell::App& app, const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (on_main(app, ready)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// ---- one run of a window

struct Reports {
  shell::Channel<std::string> channel{64};

  // The next report, or "" when none came in time.
  std::string next() const {
    auto report = channel.receive_blocking_for(patience);
    return report ? *report : std::string();
  }
};

struct RunOptions {
  bool keep = false;
  bool zoom_keys = true;
};

// Runs the window with the index page and `script` on a worker once the page has shown itself;
// the script ends the run (or the run ends some other way). The exit status.
int run_window(const RunOptions& options,
               std::function<void(shell::App, const Reports&, const std::string& first)> script) {
  Reports reports;
  shell::Context ctx;
  ctx.assets.origin = "app://localhost";
  ctx.identifier = "app.vornix.hub.desktop.controlstest";
  shell::WindowConfig w;
  w.label = "main";
  w.url = "/index.html";
  w.title = "Controls";
  w.width = 800;
  w.height = 600;
  w.min_width = 640;
  w.min_height = 480;
  w.zoom_hotkeys_enabled = options.zoom_keys;
  ctx.windows.push_back(w);
  ctx.assets.files["/index.html"] = test_support::compress(index_html);
  ctx.assets.files["/second.html"] = test_support::compress(second_html);

  shell::Builder builder;
  if (options.keep) builder.keep_window_settings();
  shell::Plugin guard;
  guard.name = "guard";
  guard.on_navigation = [reports](shell::WebView, const url::Url& target,
                                  const shell::NavigationInfo&) {
    if (target.host() == "report.test") {
      reports.channel.try_send(target.query().value_or(""));
      return false;
    }
    return target.scheme() == "app";
  };
  builder.plugin(std::move(guard));
  builder.setup([reports, script](shell::App& app) -> std::expected<void, std::string> {
    app.runtime().spawn([app, reports, script] {
      const std::string first = reports.next();
      if (first.empty()) {
        app.exit(98);
        return;
      }
      script(app, reports, first);
    });
    return {};
  });
  auto status = builder.run(std::move(ctx), shell::gtk::make_backend());
  EXPECT_TRUE(status.has_value()) << status.error();
  return status.value_or(-1);
}

fs::path settings_file() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  return fs::path(config != nullptr ? config : "/nonexistent") /
         "app.vornix.hub.desktop.controlstest" / "window.json";
}

// ---- the cases

TEST(GtkWindowControls, FindCountsStepsAndClosesWithEscape) {
  const int status = run_window({}, [](shell::App app, const Reports&, const std::string&) {
    press(XK_f, {.control = true});
    EXPECT_TRUE(wait_until(app, [] { return find_state().open; }));
    type("lantern");
    // Seven matches, whatever their case; "lanterns" holds one too.
    auto counts = [&](const char* text) {
      const bool seen = wait_until(app, [text] { return find_state().count == text; });
      EXPECT_TRUE(seen) << text << " != " << show(on_main(app, find_state));
    };
    counts("1 of 7");
    press(XK_Return);
    counts("2 of 7");
    press(XK_Return);
    counts("3 of 7");
    press(XK_Return, {.shift = true});
    counts("2 of 7");
    // Shift+Enter from the first match wraps to the last.
    press(XK_Return, {.shift = true});
    counts("1 of 7");
    press(XK_Return, {.shift = true});
    counts("7 of 7");
    press(XK_Return);
    counts("1 of 7");
    // The matches are highlighted while the bar is open, and not once it has closed.
    EXPECT_TRUE(wait_until(app, [] { return highlighted_pixels() > 100; }));

    press(XK_Escape);
    EXPECT_TRUE(wait_until(app, [] {
      return find_state() == FindState{false, "", ""};
    })) << show(on_main(app, find_state));
    EXPECT_TRUE(wait_until(app, [] { return highlighted_pixels() == 0; }));
    // A word the page lacks.
    press(XK_f, {.control = true});
    EXPECT_TRUE(wait_until(app, [] { return find_state().open; }));
    type("zebra");
    counts("0 of 0");
    app.exit(0);
  });
  EXPECT_EQ(status, 0);
}

TEST(GtkWindowControls, KeysReloadGoBackAndForwardAndQuit) {
  // With the zoom keys off: the other keys work all the same.
  const int status = run_window(
      {.zoom_keys = false}, [](shell::App app, const Reports& reports, const std::string& first) {
        EXPECT_EQ(first.substr(0, 19), "shown=/index.html&w");
        press(XK_F5);
        EXPECT_EQ(reports.next().substr(0, 19), "shown=/index.html&w");
        press(XK_r, {.control = true});
        EXPECT_EQ(reports.next().substr(0, 19), "shown=/index.html&w");
        on_main(app, [] {
          webkit_web_view_load_uri(web_view(), "app://localhost/second.html");
          return true;
        });
        EXPECT_EQ(reports.next().substr(0, 20), "shown=/second.html&w");
        press(XK_Left, {.alt = true});
        EXPECT_EQ(reports.next().substr(0, 19), "shown=/index.html&w");
        press(XK_Right, {.alt = true});
        EXPECT_EQ(reports.next().substr(0, 20), "shown=/second.html&w");
        // Ctrl+Q ends the run with status 0, as the quit item does; a run it does not end ends
        // with 97 once the patience is spent.
        (void)app.runtime().after(patience, [app] { app.exit(97); });
        press(XK_q, {.control = true});
      });
  EXPECT_EQ(status, 0);
}

// The CSS width in a report ("...w=<n>").
int width_of(const std::string& report) {
  const auto at = report.rfind("w=");
  return at == std::string::npos ? -1 : std::atoi(report.c_str() + at + 2);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(GtkWindowControls, ZoomAndSizeAreKeptForTheNextRun) {
  fs::remove(settings_file());
  int zoomed_width = 0;
  int first_width = 0;
  EXPECT_EQ(run_window({.keep = true},
                       [&](shell::App app, const Reports& reports, const std::string& first) {
                         first_width = width_of(first);
                         press(XK_equal, {.control = true});
                         const int once = width_of(reports.next());
                         EXPECT_LT(once, first_width);
                         press(XK_equal, {.control = true});
                         const int twice = width_of(reports.next());
                         EXPECT_LT(twice, once);
                         // A person makes the window larger.
                         on_main(app, [] {
                           gtk_window_resize(main_window(), 1000, 700);
                           return true;
                         });
                         zoomed_width = width_of(reports.next());
                         EXPECT_GT(zoomed_width, twice);
                         // Then maximises it: the window manager's word, played by the test.
                         set_maximized_by_window_manager(on_main(app, [] {
                           return gdk_x11_window_get_xid(
                               gtk_widget_get_window(GTK_WIDGET(main_window())));
                         }));
                         EXPECT_TRUE(wait_until(
                             app, [] { return gtk_window_is_maximized(main_window()) != FALSE; }));
                         app.exit(0);
                       }),
            0);
  const auto kept = nlohmann::json::parse(read_file(settings_file()), nullptr, false);
  EXPECT_EQ(
      kept,
      (nlohmann::json{
          {"main", {{"width", 1000.0}, {"height", 700.0}, {"maximized", true}, {"zoom", 1.25}}}}))
      << kept.dump();

  // The next run opens maximised over that size, at that zoom (with no window manager to make it
  // as large as the screen): the page's first width is the last one's.
  EXPECT_EQ(
      run_window(
          {.keep = true},
          [&](shell::App app, const Reports&, const std::string& first) {
            EXPECT_EQ(width_of(first), zoomed_width);
            const auto state = on_main(app, [] {
              int width = 0;
              int height = 0;
              gtk_window_get_size(main_window(), &width, &height);
              return std::tuple{gtk_window_is_maximized(main_window()) != FALSE, width, height};
            });
            EXPECT_EQ(state, (std::tuple{true, 1000, 700}));
            app.exit(0);
          }),
      0);

  // Maximised, and a size below the window's minimum: maximised, never below the minimum.
  std::ofstream(settings_file())
      << R"({"main": {"width": 300, "height": 200, "maximized": true, "zoom": 1.0}})";
  EXPECT_EQ(
      run_window(
          {.keep = true},
          [&](shell::App app, const Reports&, const std::string& first) {
            // Its page is as wide as the smallest window (at 100 %, as the
            // first run's first page was as wide as its window).
            EXPECT_EQ(width_of(first), 640);
            EXPECT_EQ(first_width, 800);
            const auto state = on_main(app, [] {
              int width = 0;
              int height = 0;
              gtk_window_get_default_size(main_window(), &width, &height);
              return std::tuple{gtk_window_is_maximized(main_window()) != FALSE, width, height};
            });
            EXPECT_EQ(state, (std::tuple{true, 640, 480}));
            app.exit(0);
          }),
      0);
}

TEST(GtkWindowControls, CtrlScrollZoomsInTheBrowsersSteps) {
  const int status =
      run_window({}, [](shell::App app, const Reports& reports, const std::string& first) {
        const int normal = width_of(first);
        ctrl_scroll(true);
        const int in = width_of(reports.next());
        EXPECT_LT(in, normal);
        ctrl_scroll(false);
        EXPECT_EQ(width_of(reports.next()), normal);
        ctrl_scroll(false);
        EXPECT_GT(width_of(reports.next()), normal);
        const double level =
            on_main(app, [] { return webkit_web_view_get_zoom_level(web_view()); });
        EXPECT_DOUBLE_EQ(level, 0.9);
        app.exit(0);
      });
  EXPECT_EQ(status, 0);
}

TEST(GtkWindowControls, CtrlPAndWindowPrintOpenThePrintDialogAndThePagePrintsToPdf) {
  const fs::path pdf =
      fs::temp_directory_path() / ("controls-" + std::to_string(::getpid()) + ".pdf");
  fs::remove(pdf);
  const int status = run_window({}, [&](shell::App app, const Reports&, const std::string&) {
    auto dialog_shown = [&] {
      EXPECT_TRUE(wait_until(app, [] { return print_dialog() != nullptr; }));
      on_main(app, [] {
        if (GtkWidget* dialog = print_dialog()) {
          gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        }
        return true;
      });
      EXPECT_TRUE(wait_until(app, [] { return print_dialog() == nullptr; }));
    };
    press(XK_p, {.control = true});
    dialog_shown();
    on_main(app, [] {
      webkit_web_view_evaluate_javascript(web_view(), "window.print()", -1, nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
      return true;
    });
    dialog_shown();

    // The same page printed to a file, without a dialog.
    shell::Channel<bool> done(1);
    on_main(app, [&pdf, done] {
      WebKitPrintOperation* operation = webkit_print_operation_new(web_view());
      GtkPrintSettings* settings = gtk_print_settings_new();
      gtk_print_settings_set_printer(settings, "Print to File");
      gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
      const std::string uri = "file://" + pdf.string();
      gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri.c_str());
      webkit_print_operation_set_print_settings(operation, settings);
      g_object_unref(settings);
      auto* sender = new shell::Channel<bool>(done);
      g_signal_connect_data(
          operation, "finished", G_CALLBACK(+[](WebKitPrintOperation* op, gpointer data) {
            static_cast<shell::Channel<bool>*>(data)->try_send(true);
            g_object_unref(op);
          }),
          sender, [](gpointer data, GClosure*) { delete static_cast<shell::Channel<bool>*>(data); },
          GConnectFlags(0));
      webkit_print_operation_print(operation);
      return true;
    });
    EXPECT_TRUE(done.receive_blocking_for(patience).has_value());
    app.exit(0);
  });
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(fs::exists(pdf));
  const std::string command = "pdftotext '" + pdf.string() + "' -";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_NE(text.find("Quarterly report"), std::string::npos) << text;
  EXPECT_NE(text.find("A LANTERN in the hall"), std::string::npos) << text;
  fs::remove(pdf);
}

}  // namespace
