// The rules every backend's windows share for their keys and zoom, and the state of a window
// that is kept between runs (shell core's window_controls.cpp and window_settings.cpp). A
// backend turns its toolkit's key events into KeyPress and carries out the WindowAction it gets.
//
// Threads: the functions are pure and may be called on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace shell {

// The keys the rules know; everything else is `other`.
enum class Key : std::uint8_t { plus, equal, minus, zero, f, p, q, r, f5, left, right, other };

struct KeyPress {
  Key key = Key::other;
  bool control = false;  // the primary modifier (Ctrl here, Command on macOS)
  bool shift = false;
  bool alt = false;  // Alt / Option
};

enum class WindowAction : std::uint8_t {
  zoom_in,
  zoom_out,
  zoom_reset,
  find,
  print,
  quit,
  reload,
  back,
  forward
};

// What `press` does in a window; nothing for a key that is the page's. The zoom keys (Ctrl with
// +, =, -, 0) act only when `zoom_keys` is on; the others always do: Ctrl+F find, Ctrl+P print,
// Ctrl+Q quit, Ctrl+R and F5 reload, Alt+Left and Alt+Right back and forward.
std::optional<WindowAction> window_action(const KeyPress& press, bool zoom_keys) noexcept;

// The zoom levels a person steps through, as browsers offer them.
inline constexpr std::array<double, 13> zoom_steps = {0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                                      1.25, 1.5,  1.75, 2.0, 2.5, 3.0};

// The step after `current` in `direction` (> 0 in, < 0 out), staying within the steps; a level
// between two steps goes to the nearer one in that direction.
double next_zoom_step(double current, int direction) noexcept;

// `level` made one of the steps (the nearest; 1 for a value that is no finite number).
double nearest_zoom_step(double level) noexcept;

// What is kept of a window between runs: its size (the inner size of the window when it was
// last neither maximised nor full screen, logical pixels), whether it was maximised, and its
// zoom level.
struct KeptWindow {
  double width = 0;
  double height = 0;
  bool maximized = false;
  double zoom = 1.0;
  friend bool operator==(const KeptWindow&, const KeptWindow&) = default;
};

}  // namespace shell
