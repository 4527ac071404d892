// What a person does to a window beyond its page: the keys shell core's rules give a meaning
// (zoom, find, print, quit, reload, back and forward), Ctrl+scroll zoom, the find bar, the print
// dialog, and the reports of what is kept of the window between runs (shell::gtk only).
//
// Threads: main thread only. Ownership: the window's record owns its controls; they reach the
// window and its web view, which outlive them, and their handlers go with them.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <shell/backend.hpp>

#include "find_bar.hpp"
#include "gobject.hpp"
#include "life_signs.hpp"

namespace shell::gtk {

// The key the rules know for a toolkit key event, with its modifiers.
KeyPress key_press(const GdkEventKey& event) noexcept;

class WindowControls {
public:
  // Opens `view` at the config's zoom level and `window` maximised when the config says so.
  // `life` learns when a dialog run for the page holds it (print).
  WindowControls(BackendHost& host, const WindowConfig& config, GtkWindow* window,
                 WebKitWebView* view, LifeSigns& life);
  WindowControls(const WindowControls&) = delete;
  WindowControls& operator=(const WindowControls&) = delete;
  ~WindowControls();

  // The find bar, to pack between the menu bar and the web view, once.
  GtkWidget* find_bar() const noexcept { return find_.widget(); }
  const FindBar& finder() const noexcept { return find_; }

  // Carries out `action`; the standard menu's Find and Print items come here too.
  void act(WindowAction action);
  // Runs the print dialog for the page shown; returns when it is closed.
  void print();

  // The window's events: true when the key was the window's.
  bool on_key(const GdkEventKey& event);
  void on_configure();
  void on_window_state(const GdkEventWindowState& event);

private:
  static gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data);
  static gboolean on_print_request(WebKitWebView*, WebKitPrintOperation* operation, gpointer data);
  static void on_zoom_changed(GObject*, GParamSpec*, gpointer data);
  void zoom_to(double level);
  void run_print(WebKitPrintOperation* operation);
  void report();

  BackendHost& host_;
  const std::string label_;
  const bool zoom_keys_;
  GtkWindow* window_;
  WebKitWebView* view_;
  LifeSigns& life_;
  FindBar find_;
  // The size kept for the next run: the window's last size while neither maximised nor full
  // screen, so a maximised window comes back maximised over the size it had before.
  KeptWindow kept_;
  bool fullscreen_ = false;
  // The printer and options the person chose last, offered again in the next dialog.
  Ref<GtkPrintSettings> print_settings_;
  std::vector<Connection> connections_;  // last: disconnected first
};

}  // namespace shell::gtk
