// The key and zoom rules of every backend's windows (see shell/backend/window_controls.hpp).
#include <shell/backend/window_controls.hpp>

#include <algorithm>
#include <cmath>

namespace shell {

// Returns nullopt for a key press that is not a window shortcut. With Control held, Shift is
// deliberately not tested, so Ctrl+Shift+R reloads just as Ctrl+R does; the Alt and F5 shortcuts
// do require Shift to be up.
std::optional<WindowAction> window_action(const KeyPress& press, bool zoom_keys) noexcept {
  if (press.control && !press.alt) {
    switch (press.key) {
      case Key::plus:
      case Key::equal:
        if (zoom_keys) return WindowAction::zoom_in;
        return std::nullopt;
      case Key::minus:
        if (zoom_keys) return WindowAction::zoom_out;
        return std::nullopt;
      case Key::zero:
        if (zoom_keys) return WindowAction::zoom_reset;
        return std::nullopt;
      case Key::f:
        return WindowAction::find;
      case Key::p:
        return WindowAction::print;
      case Key::q:
        return WindowAction::quit;
      case Key::r:
        return WindowAction::reload;
      default:
        return std::nullopt;
    }
  }
  if (press.alt && !press.control && !press.shift) {
    if (press.key == Key::left) return WindowAction::back;
    if (press.key == Key::right) return WindowAction::forward;
    return std::nullopt;
  }
  if (!press.control && !press.alt && !press.shift && press.key == Key::f5) {
    return WindowAction::reload;
  }
  return std::nullopt;
}

double next_zoom_step(double current, int direction) noexcept {
  if (!std::isfinite(current)) current = 1.0;
  // Levels within a hair of a step count as that step.
  constexpr double slack = 0.005;
  if (direction > 0) {
    for (double step : zoom_steps) {
      if (step > current + slack) return step;
    }
    return zoom_steps.back();
  }
  if (direction < 0) {
    for (auto it = zoom_steps.rbegin(); it != zoom_steps.rend(); ++it) {
      if (*it < current - slack) return *it;
    }
    return zoom_steps.front();
  }
  return nearest_zoom_step(current);
}

// On a tie the first minimum wins, which is the lower step: 1.25 between steps 1.0 and 1.5 gives
// 1.0.
double nearest_zoom_step(double level) noexcept {
  if (!std::isfinite(level)) return 1.0;
  return *std::ranges::min_element(zoom_steps, [level](double a, double b) {
    return std::abs(a - level) < std::abs(b - level);
  });
}

}  // namespace shell
