/*
 * Learns ahead of time which image type the clipboard offers, because a key handler must say at
 * once whether it takes the key, while GTK answers clipboard requests later. That type is kept in
 * the shared State. A paste key that finds one there starts a second request, whose reply is
 * encoded and run as a script in the view. Requests carry weak pointers, so a pending one does not
 * keep the State alive.
 */
#include "paste.hpp"

#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

namespace shell::gtk {
namespace js {
extern const char paste_image[];
}  // namespace js

namespace {

// One such target is enough: a picture offered as "image/png" together with "text/html" counts as
// text.
bool is_text(std::string_view target) {
  return target == "UTF8_STRING" || target == "STRING" || target == "TEXT" ||
         target == "COMPOUND_TEXT" || target.starts_with("text/");
}

// Size 6 is the bare "image/". "image/svg+xml" passes, "image/PNG" does not. Also applied to the
// type named in the clipboard's reply, which need not be the one asked for.
bool plain_image_type(std::string_view target) {
  if (!target.starts_with("image/") || target.size() == 6) return false;
  return std::ranges::all_of(target.substr(6), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
  });
}

}  // namespace

std::string image_to_paste(const std::vector<std::string>& targets) {
  if (std::ranges::any_of(targets, is_text)) return {};
  if (std::ranges::find(targets, "image/png") != targets.end()) return "image/png";
  const auto other = std::ranges::find_if(targets, plain_image_type);
  return other != targets.end() ? *other : std::string();
}

struct ImagePaste::State {
  WebKitWebView* view = nullptr;
  GtkClipboard* clipboard = nullptr;
  std::string image;  // what image_to_paste() said of the clipboard's latest contents
};

namespace {

using Weak = std::weak_ptr<ImagePaste::State>;

void on_targets(GtkClipboard*, GdkAtom* atoms, gint count, gpointer data) noexcept {
  // Takes over the pointer made for this request, so that it is freed on each way out.
  std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
  run_guarded([&] {
    auto state = weak->lock();
    if (!state) return;
    std::vector<std::string> targets;
    for (gint i = 0; atoms != nullptr && i < count; ++i) {
      Owned<gchar> name = Owned<gchar>::adopt(gdk_atom_name(atoms[i]));
      if (name) targets.emplace_back(name.get());
    }
    state->image = image_to_paste(targets);
  });
}

void ask_targets(const std::shared_ptr<ImagePaste::State>& state) {
  gtk_clipboard_request_targets(state->clipboard, on_targets, new Weak(state));
}

void on_image(GtkClipboard*, GtkSelectionData* selection, gpointer data) noexcept {
  std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
  run_guarded([&] {
    auto state = weak->lock();
    if (!state || selection == nullptr) return;
    const gint length = gtk_selection_data_get_length(selection);
    // A failed retrieval has length -1, which the cast alone would turn into a huge number.
    if (length <= 0 || static_cast<std::size_t>(length) > max_pasted_image) return;
    Owned<gchar> type = Owned<gchar>::adopt(gdk_atom_name(gtk_selection_data_get_data_type(selection)));
    if (!type || !plain_image_type(type.get())) return;
    Owned<gchar> base64 = Owned<gchar>::adopt(
        g_base64_encode(gtk_selection_data_get_data(selection), static_cast<gsize>(length)));
    // dump() quotes and escapes both arguments into string literals. Base64 adds a third: 32 MiB
    // become about 44.7 million characters.
    const std::string script = std::string("(") + js::paste_image + ")(" +
                               nlohmann::json(std::string(base64.get())).dump() + ", " +
                               nlohmann::json(std::string(type.get())).dump() + ");";
    webkit_web_view_evaluate_javascript(state->view, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

struct Handlers {
  static void on_owner_change(GtkClipboard*, GdkEvent*, gpointer data) {
    const auto& state = *static_cast<std::shared_ptr<ImagePaste::State>*>(data);
    state->image.clear();  // until the new contents' targets are known
    ask_targets(state);
  }

  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    const auto& state = *static_cast<std::shared_ptr<ImagePaste::State>*>(data);
    // The mask drops Caps Lock and Num Lock; with Caps Lock on, the key arrives as V. Ctrl+Shift+V
    // leaves two modifiers and matches neither test.
    const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
    const bool paste = (mods == GDK_CONTROL_MASK && (event->keyval == GDK_KEY_v ||
                                                     event->keyval == GDK_KEY_V)) ||
                       (mods == GDK_SHIFT_MASK && event->keyval == GDK_KEY_Insert);
    if (!paste || state->image.empty()) return FALSE;  // the engine's own paste
    gtk_clipboard_request_contents(state->clipboard,
                                   gdk_atom_intern(state->image.c_str(), FALSE), on_image,
                                   new Weak(state));
    return TRUE;
  }
};

}  // namespace

ImagePaste::ImagePaste(WebKitWebView* view) : state_(std::make_shared<State>()) {
  state_->view = view;
  state_->clipboard =
      gtk_clipboard_get_for_display(gtk_widget_get_display(GTK_WIDGET(view)), GDK_SELECTION_CLIPBOARD);
  // The handlers get the address of state_ itself. connections_ is declared after it and so is
  // destroyed first.
  connections_.push_back(
      connect<&Handlers::on_owner_change>(state_->clipboard, "owner-change", &state_));
  connections_.push_back(connect<&Handlers::on_key_press>(view, "key-press-event", &state_));
  // No owner change is reported for contents that were there already.
  ask_targets(state_);
}

ImagePaste::~ImagePaste() = default;

}  // namespace shell::gtk
