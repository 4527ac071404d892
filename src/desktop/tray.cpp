/*
 * Creates the tray icon with its two-entry menu and ties the program's lifetime to the main
 * window. Menu choices reach on_tray_menu_event by the identifiers set in setup, so "open" and
 * "quit" must match in both places. Destroying the main window and choosing quit both exit with
 * code 0.
 */
#include "desktop/tray.hpp"

#include <shell/error.hpp>

namespace desktop {
namespace {

std::expected<shell::MenuItem, std::string> menu_item(std::string id, std::string label) {
  if (id.empty() || label.empty())
    return std::unexpected("a menu item needs an identifier and a label");
  return shell::MenuItem{std::move(id), std::move(label), true, std::nullopt};
}

}  // namespace

std::expected<void, std::string> setup(const shell::App& app) {
  auto open = menu_item("open", "Open Vornix");
  if (!open) return std::unexpected(open.error());
  auto quit = menu_item("quit", "Quit Vornix");
  if (!quit) return std::unexpected(quit.error());
  shell::Menu menu{{std::move(*open), std::move(*quit)}};

  shell::TrayIconSpec spec;
  spec.id = "hub";
  spec.icon = app.context().default_window_icon;
  // Larger sizes are offered only alongside a base icon; without one, larger_icons keeps its
  // default.
  if (spec.icon) spec.larger_icons = app.context().larger_window_icons;
  spec.icon_as_template = false;
  spec.tooltip = "Vornix";
  spec.title = std::nullopt;
  spec.menu = std::move(menu);
  spec.menu_on_left_click = true;
  spec.on_menu_event = [](shell::App event_app, const shell::MenuEvent& event) {
    on_tray_menu_event(event_app, event);
  };
  // A failure here ends setup before the window handler is attached.
  if (auto tray = app.create_tray(std::move(spec)); !tray) {
    return std::unexpected("cannot create the tray icon: " + tray.error().message);
  }

  // A missing main window is tolerated: setup still succeeds, without the exit on destruction.
  if (const auto window = app.get_window("main")) {
    (void)window->on_window_event(on_main_window_event);
  }
  return {};
}

void on_tray_menu_event(const shell::App& app, const shell::MenuEvent& event) {
  if (event.id == "open") {
    if (const auto window = app.get_window("main")) {
      (void)window->show();
      (void)window->unminimize();
      (void)window->set_focus();
    }
  } else if (event.id == "quit") {
    app.exit(0);
  }
}

void on_main_window_event(const shell::Window& window, const shell::WindowEvent& event) {
  if (event.kind == shell::WindowEventKind::destroyed) window.app().exit(0);
}

}  // namespace desktop
