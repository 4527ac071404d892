/*
 * Builds the menu bar and routes every click through one signal handler. Each entry pairs a plain
 * function with the window's shared Target, and that pair travels as the signal's data pointer;
 * the function then acts on the host, the GTK window or the web view, or passes a WindowAction to
 * the callback. GTK holds only raw pointers to these pairs, so they must outlive the signal
 * connections. No widget is shown here, so whoever packs the bar must show it along with its
 * children.
 */
#include "menu.hpp"

#include <string>

namespace shell::gtk {

struct StandardMenu::Target {
  BackendHost& host;
  GtkWindow* window;
  WebKitWebView* view;
  std::function<void(WindowAction)> act;
};

// Allocated one by one on the heap, so the address given to GTK stays valid while the vector
// holding the items grows.
struct StandardMenu::Item {
  const Target* target = nullptr;
  void (*action)(const Target&) = nullptr;
};

namespace {

using Target = StandardMenu::Target;

void quit(const Target& t) {
  t.host.request_exit(0);
}
// Asks as the title bar's close button does: the window gets a delete-event, whose handler can
// still keep it open.
void close(const Target& t) {
  gtk_window_close(t.window);
}
void forget_media_choices(const Target& t) {
  t.host.forget_media_choices();
}
void minimize(const Target& t) {
  gtk_window_iconify(t.window);
}
void hide(const Target& t) {
  gtk_window_iconify(t.window);
}

void zoom(const Target& t) {
  if (gtk_window_is_maximized(t.window)) {
    gtk_window_unmaximize(t.window);
  } else {
    gtk_window_maximize(t.window);
  }
}

void fullscreen(const Target& t) {
  // There is no GdkWindow until the widget is realized; the state then counts as not full screen,
  // so the toggle asks for full screen.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(t.window));
  const bool on = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
  if (on) {
    gtk_window_unfullscreen(t.window);
  } else {
    gtk_window_fullscreen(t.window);
  }
}

template <WindowAction Action>
void window_action(const Target& t) {
  // The callback is empty by default, and Print and Find then do nothing.
  if (t.act) t.act(Action);
}

void about(const Target& t) {
  const Context& ctx = t.host.context();
  const std::string version = ctx.package.version.to_string();
  // The property list ends at the nullptr; the version needs its own variable because the dialog
  // call takes a bare char pointer into it.
  gtk_show_about_dialog(t.window, "program-name", ctx.package.name.c_str(), "version",
                        version.c_str(), "comments", ctx.package.description.c_str(), nullptr);
}

// The command is a template argument so that each one yields a function with the plain signature
// Item stores.
template <const char* Command>
void edit(const Target& t) {
  webkit_web_view_execute_editing_command(t.view, Command);
}

// Named arrays because a string literal can't be a template argument.
constexpr char undo[] = WEBKIT_EDITING_COMMAND_UNDO;
constexpr char redo[] = WEBKIT_EDITING_COMMAND_REDO;
constexpr char cut[] = WEBKIT_EDITING_COMMAND_CUT;
constexpr char copy[] = WEBKIT_EDITING_COMMAND_COPY;
constexpr char paste[] = WEBKIT_EDITING_COMMAND_PASTE;
constexpr char select_all[] = WEBKIT_EDITING_COMMAND_SELECT_ALL;

void on_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<StandardMenu::Item*>(data);
  item->action(*item->target);
}

}  // namespace

StandardMenu::StandardMenu(BackendHost& host, GtkWindow* window, WebKitWebView* view,
                           std::function<void(WindowAction)> act)
    : target_(std::make_unique<Target>(Target{host, window, view, std::move(act)})) {
  using Action = void (*)(const Target&);
  bar_ = gtk_menu_bar_new();
  auto submenu = [&](const std::string& title) {
    GtkWidget* top = gtk_menu_item_new_with_label(title.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar_), top);
    return menu;
  };
  auto item = [&](GtkWidget* menu, const std::string& label, Action action) {
    // A plain label, not a mnemonic one, so an underscore in the product name shows as written.
    GtkWidget* widget = gtk_menu_item_new_with_label(label.c_str());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    // Stored before connecting, since the handler's data is the pointer to this stored item.
    items_.push_back(std::make_unique<Item>(Item{target_.get(), action}));
    connections_.push_back(connect<&on_activate>(widget, "activate", items_.back().get()));
  };
  auto separator = [](GtkWidget* menu) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  };
  // An unnamed package still gets readable entries, such as "Quit Application".
  const std::string product = host.context().package.name.empty() ? std::string("Application")
                                                                  : host.context().package.name;

  GtkWidget* app_menu = submenu(product);
  item(app_menu, "About " + product, &about);
  separator(app_menu);
  item(app_menu, "Hide " + product, &hide);
  separator(app_menu);
  item(app_menu, "Forget Camera, Microphone and Screen Choices", &forget_media_choices);
  separator(app_menu);
  item(app_menu, "Quit " + product, &quit);

  GtkWidget* file = submenu("File");
  item(file, "Print…", &window_action<WindowAction::print>);
  separator(file);
  item(file, "Close Window", &close);

  GtkWidget* edit_menu = submenu("Edit");
  item(edit_menu, "Undo", &edit<undo>);
  item(edit_menu, "Redo", &edit<redo>);
  separator(edit_menu);
  item(edit_menu, "Cut", &edit<cut>);
  item(edit_menu, "Copy", &edit<copy>);
  item(edit_menu, "Paste", &edit<paste>);
  item(edit_menu, "Select All", &edit<select_all>);
  separator(edit_menu);
  item(edit_menu, "Find…", &window_action<WindowAction::find>);

  GtkWidget* view_menu = submenu("View");
  item(view_menu, "Toggle Full Screen", &fullscreen);

  GtkWidget* window_menu = submenu("Window");
  item(window_menu, "Minimize", &minimize);
  item(window_menu, "Zoom", &zoom);
  separator(window_menu);
  item(window_menu, "Close Window", &close);

  GtkWidget* help = submenu("Help");
  item(help, "About " + product, &about);
}

StandardMenu::~StandardMenu() {
  // Handlers go first, so that no activation can reach an item or the target once those are freed.
  connections_.clear();
}

}  // namespace shell::gtk
