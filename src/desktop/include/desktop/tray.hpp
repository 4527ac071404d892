// The tray icon, its two-item menu and the main window's lifetime rule.
//
// Threads: everything here runs on the main thread (the setup step and the shell's menu and
// window dispatch). The tray and its menu belong to the shell once created.
#pragma once

#include <expected>
#include <string>

#include <shell/events.hpp>
#include <shell/handles.hpp>

namespace desktop {

// Creates the "open" and "quit" items, the menu and the tray icon "hub" (tooltip "Vornix", the
// default window icon when there is one), then attaches the main-window handler when a window
// labelled "main" exists. The first error ends the set-up.
std::expected<void, std::string> setup(const shell::App& app);

// "open": show, unminimise and focus the main window (each request regardless of the one
// before); "quit": end the application with status 0; any other identifier: nothing.
void on_tray_menu_event(const shell::App& app, const shell::MenuEvent& event);

// The main window was destroyed: end the application with status 0. Other events: nothing.
void on_main_window_event(const shell::Window& window, const shell::WindowEvent& event);

}  // namespace desktop
