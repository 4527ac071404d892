/*
 * Turns typing in a search entry into searches of the web view's page and keeps an "N of M" label
 * in step with them. Text changes start a count and a search on the view's find controller, whose
 * replies arrive later as signals and settle the total and the current position. Stepping moves
 * that position locally and asks the controller to follow. The `searching_` flag ties it together:
 * it is set while the entry has text, and replies that arrive when it is off are dropped.
 */
#include "find_bar.hpp"

#include <gdk/gdkkeysyms.h>

namespace shell::gtk {
namespace {

// Passed to both the count and the search, so the total and the highlighted matches follow the
// same rules; wrapping in the engine matches the wrapping of the index in step().
constexpr guint32 find_options =
    WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
// The engine highlights and counts at most this many matches.
constexpr guint max_matches = 1000;

void name_for_screen_readers(GtkWidget* widget, const char* name) {
  if (AtkObject* accessible = gtk_widget_get_accessible(widget)) {
    atk_object_set_name(accessible, name);
  }
}

}  // namespace

FindBar::FindBar(WebKitWebView* view) : controller_(webkit_web_view_get_find_controller(view)) {
  bar_ = gtk_search_bar_new();
  gtk_widget_set_name(bar_, "find-bar");
  entry_ = gtk_search_entry_new();
  gtk_widget_set_name(entry_, "find-entry");
  gtk_entry_set_width_chars(GTK_ENTRY(entry_), 30);
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry_), "Find in page");
  name_for_screen_readers(entry_, "Find in page");
  count_ = gtk_label_new("");
  gtk_widget_set_name(count_, "find-count");
  name_for_screen_readers(count_, "Matches");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_box_pack_start(GTK_BOX(box), entry_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), count_, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(bar_), box);
  // The entry sits inside a box rather than directly in the bar, so the bar must be told which
  // entry is its own.
  gtk_search_bar_connect_entry(GTK_SEARCH_BAR(bar_), GTK_ENTRY(entry_));
  gtk_search_bar_set_show_close_button(GTK_SEARCH_BAR(bar_), TRUE);

  // The handlers take `this` as their data, so the connections are kept here and must not outlive
  // the object.
  auto& c = connections_;
  c.push_back(connect<&on_search_changed>(entry_, "search-changed", this));
  c.push_back(connect<&on_entry_key>(entry_, "key-press-event", this));
  c.push_back(connect<&on_next>(entry_, "next-match", this));
  c.push_back(connect<&on_previous>(entry_, "previous-match", this));
  c.push_back(connect<&on_stop>(entry_, "stop-search", this));
  c.push_back(connect<&on_mode>(bar_, "notify::search-mode-enabled", this));
  c.push_back(connect<&on_counted>(controller_, "counted-matches", this));
  c.push_back(connect<&on_found>(controller_, "found-text", this));
  c.push_back(connect<&on_failed>(controller_, "failed-to-find-text", this));
}

FindBar::~FindBar() {
  // Widgets and controller can outlive this object; once disconnected, they cannot call back into
  // it.
  connections_.clear();
}

void FindBar::open() {
  gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(bar_), TRUE);
  // The bar's revealer shows the entry on its next frame; the keys that follow come now.
  if (!gtk_widget_get_realized(entry_)) gtk_widget_realize(entry_);
  gtk_widget_grab_focus(entry_);
  gtk_editable_select_region(GTK_EDITABLE(entry_), 0, -1);
}

void FindBar::close() {
  // The bar's mode change clears the highlight (on_mode), whichever way it was closed.
  gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(bar_), FALSE);
}

bool FindBar::is_open() const {
  return gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(bar_)) != FALSE;
}

void FindBar::step(bool forward) {
  // Until a count above zero arrives there is nothing to step through, and this also keeps the
  // modulo below from dividing by zero.
  if (!searching_ || total_ == 0) return;
  if (forward) {
    // With 3 matches, 1 goes to 2, and 3 goes to 3 % 3 + 1 = 1.
    index_ = index_ % total_ + 1;
    webkit_find_controller_search_next(controller_);
  } else {
    // With 3 matches, 3 goes to 2, and 1 wraps to 3.
    index_ = index_ <= 1 ? total_ : index_ - 1;
    webkit_find_controller_search_previous(controller_);
  }
  show_count();
}

std::string FindBar::count_text() const {
  if (!searching_) return {};
  // The count and the first match arrive in either order: no "1 of 0" in between.
  return std::to_string(total_ == 0 ? 0 : index_) + " of " + std::to_string(total_);
}

void FindBar::show_count() {
  gtk_label_set_text(GTK_LABEL(count_), count_text().c_str());
}

void FindBar::on_search_changed(GtkSearchEntry* entry, gpointer data) {
  auto& self = *static_cast<FindBar*>(data);
  const char* text = gtk_entry_get_text(GTK_ENTRY(entry));
  // The old numbers belong to the previous text; the label reads "0 of 0" until the replies for
  // the new one come in.
  self.total_ = 0;
  self.index_ = 0;
  if (text == nullptr || *text == '\0') {
    self.searching_ = false;
    webkit_find_controller_search_finish(self.controller_);
  } else {
    self.searching_ = true;
    // Two requests, because they answer different things: this one brings the total through
    // on_counted, the next highlights and reports through on_found or on_failed.
    webkit_find_controller_count_matches(self.controller_, text, find_options, max_matches);
    webkit_find_controller_search(self.controller_, text, find_options, max_matches);
  }
  self.show_count();
}

gboolean FindBar::on_entry_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  if (event->keyval != GDK_KEY_Return && event->keyval != GDK_KEY_KP_Enter &&
      event->keyval != GDK_KEY_ISO_Enter) {
    return FALSE;
  }
  // Shift held means backwards; TRUE then keeps the key from the entry's own handling.
  static_cast<FindBar*>(data)->step((event->state & GDK_SHIFT_MASK) == 0);
  return TRUE;
}

void FindBar::on_next(GtkSearchEntry*, gpointer data) {
  static_cast<FindBar*>(data)->step(true);
}

void FindBar::on_previous(GtkSearchEntry*, gpointer data) {
  static_cast<FindBar*>(data)->step(false);
}

void FindBar::on_stop(GtkSearchEntry*, gpointer data) {
  static_cast<FindBar*>(data)->close();
}

void FindBar::on_mode(GObject*, GParamSpec*, gpointer data) {
  auto& self = *static_cast<FindBar*>(data);
  // The property also notifies when the bar opens, which needs no reset.
  if (self.is_open()) return;
  // Closed: no highlight stays behind, and the next search starts afresh.
  webkit_find_controller_search_finish(self.controller_);
  gtk_entry_set_text(GTK_ENTRY(self.entry_), "");
  self.searching_ = false;
  self.total_ = 0;
  self.index_ = 0;
  self.show_count();
}

void FindBar::on_counted(WebKitFindController*, guint count, gpointer data) {
  auto& self = *static_cast<FindBar*>(data);
  if (!self.searching_) return;
  self.total_ = count;
  // Fits the position to the new total: position 4 with a count of 2 becomes 2, and a count of 0
  // gives 0. If no match was reported yet, the next line starts at 1.
  if (self.index_ > count) self.index_ = count;
  if (self.index_ == 0 && count > 0) self.index_ = 1;
  self.show_count();
}

void FindBar::on_found(WebKitFindController*, guint, gpointer data) {
  auto& self = *static_cast<FindBar*>(data);
  if (!self.searching_) return;
  if (self.index_ == 0) self.index_ = 1;  // the first match of a new search
  // A total of 0 may just mean the count is still on its way, so the position is held to the total
  // only once there is one.
  if (self.total_ != 0 && self.index_ > self.total_) self.index_ = self.total_;
  self.show_count();
}

void FindBar::on_failed(WebKitFindController*, gpointer data) {
  auto& self = *static_cast<FindBar*>(data);
  if (!self.searching_) return;
  // A zero total also makes step() do nothing until a later count finds matches.
  self.total_ = 0;
  self.index_ = 0;
  self.show_count();
}

}  // namespace shell::gtk
