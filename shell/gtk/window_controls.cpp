/*
 * Carries out the actions of one window, such as zoom, find, print, reload, history and quit, and
 * keeps the state worth restoring: size, maximized flag and zoom. A key event becomes a KeyPress,
 * window_action picks an action for it, and act performs it. Zoom changes go to the web view first
 * and come back through its notify signal, which updates the kept state. Every change to that
 * state is passed to the host as a whole.
 */
#include "window_controls.hpp"

#include <gdk/gdkkeysyms.h>

#include <cmath>

namespace shell::gtk {

KeyPress key_press(const GdkEventKey& event) noexcept {
  KeyPress press;
  // The default mask drops Caps Lock and Num Lock, so a shortcut works with either of them on.
  const auto mods = event.state & gtk_accelerator_get_default_mod_mask();
  press.control = (mods & GDK_CONTROL_MASK) != 0;
  press.shift = (mods & GDK_SHIFT_MASK) != 0;
  press.alt = (mods & GDK_MOD1_MASK) != 0;
  // Shift or Caps Lock delivers the upper-case keyval, so Ctrl+Shift+R arrives as R; lowering it
  // matches Key::r while press.shift still tells the two apart.
  switch (gdk_keyval_to_lower(event.keyval)) {
    case GDK_KEY_plus:
    case GDK_KEY_KP_Add:
      press.key = Key::plus;
      break;
    case GDK_KEY_equal:
      press.key = Key::equal;
      break;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
      press.key = Key::minus;
      break;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
    case GDK_KEY_parenright:  // Shift+0 on many layouts
      press.key = Key::zero;
      break;
    case GDK_KEY_f:
      press.key = Key::f;
      break;
    case GDK_KEY_p:
      press.key = Key::p;
      break;
    case GDK_KEY_q:
      press.key = Key::q;
      break;
    case GDK_KEY_r:
      press.key = Key::r;
      break;
    case GDK_KEY_F5:
      press.key = Key::f5;
      break;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
      press.key = Key::left;
      break;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right:
      press.key = Key::right;
      break;
    default:
      press.key = Key::other;
      break;
  }
  return press;
}

WindowControls::WindowControls(BackendHost& host, const WindowConfig& config, GtkWindow* window,
                               WebKitWebView* view, LifeSigns& life)
    : host_(host),
      label_(config.label),
      zoom_keys_(config.zoom_hotkeys_enabled),
      window_(window),
      view_(view),
      life_(life),
      find_(view) {
  // The kept state and the starting zoom are set before the signals are connected, so
  // on_zoom_changed does not report the window's own setup.
  kept_ = KeptWindow{config.width, config.height, config.maximized, nearest_zoom_step(config.zoom)};
  webkit_web_view_set_zoom_level(view_, kept_.zoom);
  if (config.maximized) gtk_window_maximize(window_);
  auto& c = connections_;
  c.push_back(connect<&on_scroll>(view_, "scroll-event", this));
  c.push_back(connect<&on_print_request>(view_, "print", this));
  c.push_back(connect<&on_zoom_changed>(view_, "notify::zoom-level", this));
}

WindowControls::~WindowControls() {
  // The handlers hold a plain pointer to this object, so they are disconnected before any member
  // is destroyed.
  connections_.clear();
}

void WindowControls::act(WindowAction action) {
  switch (action) {
    case WindowAction::zoom_in:
      // Steps start from the web view's present level.
      zoom_to(next_zoom_step(webkit_web_view_get_zoom_level(view_), 1));
      break;
    case WindowAction::zoom_out:
      zoom_to(next_zoom_step(webkit_web_view_get_zoom_level(view_), -1));
      break;
    case WindowAction::zoom_reset:
      zoom_to(1.0);
      break;
    case WindowAction::find:
      find_.open();
      break;
    case WindowAction::print:
      print();
      break;
    case WindowAction::quit:
      // The same end as the standard menu's quit item and the tray's.
      host_.request_exit(0);
      break;
    case WindowAction::reload:
      host_.on_reload_requested(label_);
      break;
    case WindowAction::back:
      // Each step is a navigation the hooks decide, as any other.
      if (webkit_web_view_can_go_back(view_)) webkit_web_view_go_back(view_);
      break;
    case WindowAction::forward:
      if (webkit_web_view_can_go_forward(view_)) webkit_web_view_go_forward(view_);
      break;
  }
}

// True stops the key press at the window, so neither the page nor the find bar gets it; false lets
// it go on to the focused widget.
bool WindowControls::on_key(const GdkEventKey& event) {
  const auto action = window_action(key_press(event), zoom_keys_);
  if (!action) return false;
  act(*action);
  return true;
}

void WindowControls::zoom_to(double level) {
  webkit_web_view_set_zoom_level(view_, level);  // reported through notify::zoom-level
}

gboolean WindowControls::on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
  auto& self = *static_cast<WindowControls*>(data);
  const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
  // An exact match: Ctrl+Shift+scroll stays with the page.
  if (!self.zoom_keys_ || mods != GDK_CONTROL_MASK) return FALSE;  // the page's
  int direction = 0;
  if (event->direction == GDK_SCROLL_UP) {
    direction = 1;
  } else if (event->direction == GDK_SCROLL_DOWN) {
    direction = -1;
  } else if (event->direction == GDK_SCROLL_SMOOTH) {
    // Only the sign counts: a delta_y of -0.2 zooms in one step, just as -3 does, and 0 changes
    // nothing.
    direction = event->delta_y < 0 ? 1 : event->delta_y > 0 ? -1 : 0;
  }
  if (direction != 0) {
    self.zoom_to(next_zoom_step(webkit_web_view_get_zoom_level(self.view_), direction));
  }
  return TRUE;  // a zoom gesture never scrolls the page
}

void WindowControls::on_zoom_changed(GObject*, GParamSpec*, gpointer data) {
  auto& self = *static_cast<WindowControls*>(data);
  self.kept_.zoom = webkit_web_view_get_zoom_level(self.view_);
  self.report();
}

void WindowControls::on_configure() {
  // Keeps the size to return to: an 800x600 window that fills a 1920x1080 screen is still kept as
  // 800x600 while either flag is set.
  if (kept_.maximized || fullscreen_) return;
  int width = 0;
  int height = 0;
  gtk_window_get_size(window_, &width, &height);
  if (width <= 0 || height <= 0) return;
  kept_.width = width;
  kept_.height = height;
  report();
}

void WindowControls::on_window_state(const GdkEventWindowState& event) {
  // This is the full new state, so both flags are worked out afresh on each event.
  const auto state = event.new_window_state;
  fullscreen_ = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  kept_.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  report();
}

void WindowControls::report() {
  host_.on_window_kept(label_, kept_);
}

void WindowControls::print() {
  auto operation = Ref<WebKitPrintOperation>::adopt(webkit_print_operation_new(view_));
  run_print(operation.get());
}

gboolean WindowControls::on_print_request(WebKitWebView*, WebKitPrintOperation* operation,
                                          gpointer data) {
  // window.print(): the same dialog as Ctrl+P, for this window.
  static_cast<WindowControls*>(data)->run_print(operation);
  // TRUE tells WebKit the request was handled, so it shows no dialog of its own.
  return TRUE;
}

void WindowControls::run_print(WebKitPrintOperation* operation) {
  // Starts from the choices of this window's last accepted print, if there was one.
  if (print_settings_) webkit_print_operation_set_print_settings(operation, print_settings_.get());
  // window.print() holds the page until the dialog is closed: it is not hung meanwhile.
  const LifeSigns::PersonWaits waits(life_);
  const auto response = webkit_print_operation_run_dialog(operation, window_);
  if (response == WEBKIT_PRINT_OPERATION_RESPONSE_PRINT) {
    // A cancelled dialog leaves the earlier settings alone. The operation owns the returned
    // object, so a reference of our own keeps it for the next print.
    if (GtkPrintSettings* chosen = webkit_print_operation_get_print_settings(operation)) {
      print_settings_ = Ref<GtkPrintSettings>::share(chosen);
    }
  }
}

}  // namespace shell::gtk
