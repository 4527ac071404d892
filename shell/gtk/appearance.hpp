// The desktop's light or dark appearance, as the desktop portal publishes it
// (org.freedesktop.portal.Settings, namespace "org.freedesktop.appearance", key "color-scheme"),
// applied to GTK's dark preference, which the window's chrome and WebKit's
// prefers-color-scheme both follow. GTK 3 does not read the portal itself.
//
// Threads: construct and destroy on the main thread, after the toolkit is initialised. The
// portal is asked asynchronously; its answer and every later SettingChanged signal are applied
// on the main thread. Destruction cancels what is pending and stops following.
#pragma once

#include <glib.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace shell::gtk {

// The portal's color-scheme values.
enum class ColorScheme : std::uint32_t { no_preference = 0, dark = 1, light = 2 };

// The scheme carried by a portal answer or signal value: a uint32 0, 1 or 2, possibly wrapped in
// variants (the portal's Read answers a variant inside a variant). Anything else: none.
std::optional<ColorScheme> color_scheme_of(GVariant* value);

// GTK's dark preference for a scheme: dark for 1, light for 2, and for no preference the
// theme's own choice, `theme_default`.
bool prefers_dark(ColorScheme scheme, bool theme_default);

class Appearance {
public:
  Appearance();
  ~Appearance();
  Appearance(const Appearance&) = delete;
  Appearance& operator=(const Appearance&) = delete;

  struct State;

private:
  std::shared_ptr<State> state_;
};

}  // namespace shell::gtk
