// A window's standard application menu bar: the product's menu (About, Hide, Quit), File, Edit,
// View, Window and Help, acting on the window and its web view (shell::gtk only).
//
// Threads: main thread only. Ownership: the window's record owns its menu; the bar widget
// belongs to the window it is packed into, and the menu's handlers go with the menu.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <vector>

#include <shell/backend.hpp>

#include "gobject.hpp"

namespace shell::gtk {

class StandardMenu {
public:
  // Quit asks `host` to end the program with status 0; About shows the context's package; Find
  // and Print are the window's own actions, carried out by `act`.
  StandardMenu(BackendHost& host, GtkWindow* window, WebKitWebView* view,
               std::function<void(WindowAction)> act = {});
  StandardMenu(const StandardMenu&) = delete;
  StandardMenu& operator=(const StandardMenu&) = delete;
  ~StandardMenu();

  // The bar to pack into the window, once.
  GtkWidget* bar() const noexcept { return bar_; }

  struct Target;
  struct Item;

private:
  std::unique_ptr<Target> target_;
  std::vector<std::unique_ptr<Item>> items_;
  std::vector<Connection> connections_;  // last: disconnected before the items go
  GtkWidget* bar_ = nullptr;
};

}  // namespace shell::gtk
