#include "appearance.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstring>

#include "gobject.hpp"

namespace shell::gtk {
namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* appearance_namespace = "org.freedesktop.appearance";
constexpr const char* color_scheme_key = "color-scheme";
constexpr int read_timeout_ms = 5000;

}  // namespace

std::optional<ColorScheme> color_scheme_of(GVariant* value) {
  Variant inner;  // the value looked at, when it was unwrapped from `value`
  // Bounded: a value wrapped deeper than any portal sends is not a color scheme.
  for (int depth = 0; value != nullptr && depth < 4; ++depth) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
      switch (g_variant_get_uint32(value)) {
        case 0:
          return ColorScheme::no_preference;
        case 1:
          return ColorScheme::dark;
        case 2:
          return ColorScheme::light;
        default:
          return std::nullopt;
      }
    }
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) return std::nullopt;
    inner = Variant::adopt(g_variant_get_variant(value));
    value = inner.get();
  }
  return std::nullopt;
}

bool prefers_dark(ColorScheme scheme, bool theme_default) {
  switch (scheme) {
    case ColorScheme::dark:
      return true;
    case ColorScheme::light:
      return false;
    case ColorScheme::no_preference:
      break;
  }
  return theme_default;
}

struct Appearance::State {
  Ref<GCancellable> cancel = Ref<GCancellable>::adopt(g_cancellable_new());
  Subscription setting_changed;
  bool theme_default = false;
  // A SettingChanged signal is newer than any answer to the first Read still on its way.
  bool changed = false;

  void apply(ColorScheme scheme) const {
    if (GtkSettings* settings = gtk_settings_get_default()) {
      g_object_set(settings, "gtk-application-prefer-dark-theme",
                   prefers_dark(scheme, theme_default) ? TRUE : FALSE, nullptr);
    }
  }
};

namespace {

// What the portal's callbacks hold: the state while the appearance lives.
using Weak = std::weak_ptr<Appearance::State>;

void on_setting_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                        GVariant* parameters, gpointer data) {
  auto state = static_cast<Weak*>(data)->lock();
  if (!state || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const char* space = nullptr;
  const char* key = nullptr;
  Variant value;
  g_variant_get(parameters, "(&s&sv)", &space, &key, value.out());
  if (std::strcmp(space, appearance_namespace) == 0 && std::strcmp(key, color_scheme_key) == 0) {
    if (auto scheme = color_scheme_of(value.get())) {
      state->changed = true;
      state->apply(*scheme);
    }
  }
}

void on_read(GObject* source, GAsyncResult* result, std::unique_ptr<Weak> weak) {
  ErrorBox error;
  auto answer =
      Variant::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
  auto state = weak->lock();
  // No portal, or one that does not know the setting: the theme keeps its own choice.
  if (!answer || !state || state->changed) return;
  auto value = Variant::adopt(g_variant_get_child_value(answer.get(), 0));
  if (auto scheme = color_scheme_of(value.get())) state->apply(*scheme);
}

void on_bus(GObject*, GAsyncResult* result, std::unique_ptr<Weak> weak) {
  ErrorBox error;
  auto bus = Ref<GDBusConnection>::adopt(g_bus_get_finish(result, error.out()));
  auto state = weak->lock();
  if (!state || !bus) return;
  // Subscribed before the first read, so a change in between is not lost.
  state->setting_changed = Subscription::subscribe<&on_setting_changed>(
      bus.get(), portal_name, settings_interface, "SettingChanged", portal_path,
      appearance_namespace, std::make_unique<Weak>(state).release(), &destroy<Weak>);
  // "Read" rather than the newer "ReadOne": every portal version answers it.
  g_dbus_connection_call(bus.get(), portal_name, portal_path, settings_interface, "Read",
                         g_variant_new("(ss)", appearance_namespace, color_scheme_key),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, read_timeout_ms,
                         state->cancel.get(), &owning_reply<Weak, &on_read>,
                         std::make_unique<Weak>(state).release());
}

}  // namespace

Appearance::Appearance() : state_(std::make_shared<State>()) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  gboolean theme_default = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &theme_default, nullptr);
  state_->theme_default = theme_default != FALSE;
  g_bus_get(G_BUS_TYPE_SESSION, state_->cancel.get(), &owning_reply<Weak, &on_bus>,
            std::make_unique<Weak>(state_).release());
}

Appearance::~Appearance() {
  g_cancellable_cancel(state_->cancel.get());
  state_->setting_changed.reset();
}

}  // namespace shell::gtk
