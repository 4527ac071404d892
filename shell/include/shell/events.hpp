// Events the shell reports to the program's handlers, and the menu and tray descriptions the
// program hands to the shell. Plain values; any thread may build or copy them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <shell/context.hpp>

namespace shell {

enum class PageLoadPhase : std::uint8_t { started, finished };

// Which frame a navigation is for, as far as the platform can tell when it asks.
enum class NavigationFrame : std::uint8_t {
  top,      // the web view's top-level document
  unknown,  // not known yet: any frame's own navigation, or a request for a new window
};

struct NavigationInfo {
  NavigationFrame frame = NavigationFrame::top;
  bool user_gesture = false;  // started by a person's click or key press
  // False where the platform cannot tell a person's navigations from others (the macOS seam):
  // `user_gesture` then says nothing.
  bool gesture_known = true;
};

// Why the top-level document of a web view could not be loaded. Only transport failures are
// reported: a server's HTTP error status is a page like any other and loads.
enum class LoadFailure : std::uint8_t {
  network,  // name resolution, a refused, reset or closed connection, a time-out, the proxy
  tls,      // the server's certificate or the TLS handshake; never bypassed
};

// Why the web content process of a web view ended without the page asking for it.
enum class WebProcessEnd : std::uint8_t {
  crashed,  // it crashed, or something outside the app killed it: the engines tell no difference
  memory,   // the engine ended it for going over its memory limit
  hung,     // it stopped answering and the shell ended it
};

// "Started" / "Finished".
const char* to_string(PageLoadPhase phase) noexcept;
// "crashed" / "memory" / "hung".
const char* to_string(WebProcessEnd reason) noexcept;

enum class WindowEventKind : std::uint8_t {
  close_requested,  // not intercepted: the window then closes and is destroyed
  destroyed,
  resized,
  moved,
  focused,
  unfocused,
  scale_factor_changed,
  theme_changed,
  dropped_files,
};

struct WindowEvent {
  WindowEventKind kind;
};

struct MenuEvent {
  std::string id;  // the identifier of the chosen item, compared exactly by the program
};

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  std::optional<std::string> accelerator;  // e.g. "Ctrl+Q"; none by default
};

struct Menu {
  std::vector<MenuItem> items;  // in display order
};

}  // namespace shell
