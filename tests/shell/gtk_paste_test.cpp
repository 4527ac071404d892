// Pasting an image from the clipboard into a page in a real window: the page's paste handler gets
// it as a file of the clipboard's type and size. The clipboard is set by the test; Ctrl+V goes
// through the X server (XTest), as a user's would. Needs a display: run through run_gui.sh.
#include <shell/gtk/backend.hpp>
#include <shell/shell.hpp>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <mutex>
#include <string>
#include <vector>

#include "page_context.hpp"
#include "paste.hpp"

// Last: Xlib's macros (None, True, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using shell::gtk::image_to_paste;

TEST(ImagePaste, AnImageWithoutTextIsPastedAsAFileOfItsOwnType) {
  struct Case {
    const char* name;
    std::vector<std::string> targets;
    std::string image;
  };
  const Case cases[] = {
      {"PngFirst", {"TARGETS", "image/bmp", "image/png", "image/jpeg"}, "image/png"},
      {"OtherImage", {"TARGETS", "TIMESTAMP", "image/jpeg"}, "image/jpeg"},
      // Copied from a page or an editor: the engine pastes the text (and the HTML) itself.
      {"TextBeside", {"image/png", "text/html"}, ""},
      {"Utf8Text", {"UTF8_STRING", "image/png"}, ""},
      {"NoImage", {"TARGETS", "application/x-thing"}, ""},
      {"OddTypeName", {"image/\"x\"", "image/"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(image_to_paste(c.targets), c.image) << c.name;
}

constexpr std::string_view index_html = R"(<!doctype html><html><body style="margin:0">
<textarea id="t" style="width:100%;height:400px"></textarea>
<script>
const report = (r) => { location.href = 'https://report.test/?r=' + encodeURIComponent(r); };
const t = document.getElementById('t');
t.addEventListener('paste', (e) => {
  const files = Array.from(e.clipboardData ? e.clipboardData.files : []);
  report(files.length === 0 ? 'empty' : JSON.stringify(files.map((f) => [f.type, f.size])));
});
t.focus();
report('ready');
</script></body></html>)";

void press_ctrl_v() {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XTestFakeMotionEvent(display, -1, 400, 200, 0);
  const KeyCode ctrl = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode v = XKeysymToKeycode(display, XK_v);
  XTestFakeKeyEvent(display, ctrl, True, 0);
  XTestFakeKeyEvent(display, v, True, 0);
  XTestFakeKeyEvent(display, v, False, 0);
  XTestFakeKeyEvent(display, ctrl, False, 0);
  XFlush(display);
  XCloseDisplay(display);
}

struct Clip {
  std::string png;  // what the clipboard holds
};

void clipboard_get(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
  const auto& clip = *static_cast<Clip*>(data);
  gtk_selection_data_set(selection, gdk_atom_intern_static_string("image/png"), 8,
                         reinterpret_cast<const guchar*>(clip.png.data()),
                         static_cast<gint>(clip.png.size()));
}

// A 20 x 10 red image, as a screenshot tool puts it on the clipboard: PNG bytes.
std::string red_png() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 20, 10);
  gdk_pixbuf_fill(pixbuf, 0xff0000ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  std::string out = saved ? std::string(buffer, size) : std::string();
  g_free(buffer);
  return out;
}

TEST(ImagePaste, AnImageOnTheClipboardReachesThePagesPasteHandlerAsAFile) {
  Clip clip{red_png()};
  ASSERT_FALSE(clip.png.empty());
  std::mutex mutex;
  std::string pasted;
  int tries = 0;
  shell::Builder builder;
  shell::Plugin guard;
  guard.name = "guard";
  guard.on_navigation = [&](shell::WebView view, const url::Url& target,
                            const shell::NavigationInfo&) {
    if (target.host() != "report.test") return target.scheme() == "app";
    std::string r;
    for (const auto& [key, value] : url::urlencoded_parse(target.query().value_or(""))) {
      if (key == "r") r = value;
    }
    if (r == "ready") {
      GtkTargetEntry entry{const_cast<gchar*>("image/png"), 0, 0};
      gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), &entry, 1,
                                  clipboard_get, nullptr, &clip);
    }
    if (r == "ready" || r == "empty") {
      // A key press can come before the window has the focus, or before the app has seen
      // what the clipboard now holds (the engine then pastes nothing): press it again.
      if (++tries > 20) {
        view.app().exit(98);
      } else {
        press_ctrl_v();
      }
      return false;
    }
    std::lock_guard lock(mutex);
    pasted = r;
    view.app().exit(0);
    return false;
  };
  builder.plugin(std::move(guard));
  builder.setup([](shell::App& app) -> std::expected<void, std::string> {
    app.runtime().after(std::chrono::seconds(60), [app] { app.exit(99); });
    return {};
  });
  auto status = builder.run(
      test_support::page_context("app.vornix.hub.desktop.pastetest", {{"/index.html", index_html}}),
      shell::gtk::make_backend());
  ASSERT_TRUE(status.has_value()) << status.error();
  ASSERT_EQ(*status, 0) << "no file pasted (98: only empty pastes, 99: no report)";
  std::lock_guard lock(mutex);
  EXPECT_EQ(pasted, "[[\"image/png\"," + std::to_string(clip.png.size()) + "]]");
}

}  // namespace
