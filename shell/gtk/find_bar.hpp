// A window's find bar: a GtkSearchBar over the web view whose entry searches the page as the
// person types, with "N of M" beside it (shell::gtk only). Enter and Shift+Enter go to the next
// and the previous match, wrapping; Escape (or the bar's close button) closes it and clears the
// highlight.
//
// Threads: main thread only. Ownership: the window's controls own it; the bar widget belongs to
// the window it is packed into, and the handlers go with this object.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "gobject.hpp"

namespace shell::gtk {

class FindBar {
public:
  explicit FindBar(WebKitWebView* view);
  FindBar(const FindBar&) = delete;
  FindBar& operator=(const FindBar&) = delete;
  ~FindBar();

  // The bar to pack between the menu bar and the web view, once.
  GtkWidget* widget() const noexcept { return bar_; }
  // Shows the bar with the keyboard focus in its entry, the entry's text selected.
  void open();
  // Hides the bar and clears the highlight.
  void close();
  bool is_open() const;
  // Moves to the next (`forward`) or previous match, wrapping.
  void step(bool forward);
  // What the count label shows: "N of M", "0 of 0" when nothing matches, empty without text.
  std::string count_text() const;

private:
  static void on_search_changed(GtkSearchEntry* entry, gpointer data);
  static gboolean on_entry_key(GtkWidget* entry, GdkEventKey* event, gpointer data);
  static void on_next(GtkSearchEntry*, gpointer data);
  static void on_previous(GtkSearchEntry*, gpointer data);
  static void on_stop(GtkSearchEntry*, gpointer data);
  static void on_mode(GObject* bar, GParamSpec*, gpointer data);
  static void on_counted(WebKitFindController*, guint count, gpointer data);
  static void on_found(WebKitFindController*, guint count, gpointer data);
  static void on_failed(WebKitFindController*, gpointer data);
  void show_count();

  WebKitFindController* controller_;  // the web view's own
  GtkWidget* bar_ = nullptr;
  GtkWidget* entry_ = nullptr;
  GtkWidget* count_ = nullptr;
  // The page's matches for the entry's text and the one the page shows (1-based; 0 for none).
  unsigned total_ = 0;
  unsigned index_ = 0;
  bool searching_ = false;
  std::vector<Connection> connections_;  // last: disconnected first
};

}  // namespace shell::gtk
