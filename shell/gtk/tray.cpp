/*
 * Shows each tray icon through an indicator object that takes its picture as a file name, so
 * create() first writes the pixels to a PNG and then builds the indicator and its menu. The
 * finished Icon goes into a map by id, where the setters find it, and its destructor hides the
 * indicator and removes the file. Menu clicks go straight to the host. The badge belongs to no
 * icon: it is a signal sent on the session bus.
 */
#include "tray.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "results.hpp"

namespace shell::gtk {

Ref<GdkPixbuf> pixbuf_from(const Image& image) {
  if (!image.valid()) return {};
  // g_bytes_new() copies the pixels, so the pixbuf does not depend on `image`. Rows are packed at
  // 4 bytes a pixel: 16 pixels wide makes a row of 64 bytes.
  auto bytes = Bytes::adopt(g_bytes_new(image.rgba.data(), image.rgba.size()));
  return Ref<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4)));
}

namespace {

// The indicator library stands in a GtkStatusIcon (an XEmbed tray icon) while no
// StatusNotifierItem host watches the bus. That icon exists on X11 only: elsewhere (Wayland)
// there is no stand-in, and the item simply waits, exported, until a host appears.
struct Indicator {
  // Must come first: GObject treats a pointer to the subclass as one to its parent.
  AppIndicator parent;
};
struct IndicatorClass {
  AppIndicatorClass parent_class;
};

GtkStatusIcon* (*library_fallback)(AppIndicator*) = nullptr;

GtkStatusIcon* fallback_on_x11_only(AppIndicator* indicator) noexcept {
#ifdef GDK_WINDOWING_X11
  // A build with X11 support can still run on Wayland, so the display is checked at run time too.
  GdkDisplay* display = gdk_display_get_default();
  if (library_fallback != nullptr && display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    return library_fallback(indicator);
  }
#endif
  (void)indicator;
  return nullptr;
}

void indicator_class_init(gpointer klass, gpointer) noexcept {
  auto* indicator_class = APP_INDICATOR_CLASS(klass);
  // A new class starts as a copy of its parent's, so this slot still holds the library's function
  // here; it must be saved before it is overwritten.
  library_fallback = indicator_class->fallback;
  indicator_class->fallback = &fallback_on_x11_only;
}

GType indicator_type() {
  // A type name can be registered once per process, hence the static. The subclass adds no fields,
  // so the parent's size, as the loaded library reports it, is enough.
  static const GType type = [] {
    GTypeQuery parent{};
    g_type_query(APP_INDICATOR_TYPE, &parent);
    GTypeInfo info{};
    info.class_size = static_cast<guint16>(sizeof(IndicatorClass));
    info.class_init = &indicator_class_init;
    info.instance_size = static_cast<guint16>(parent.instance_size);
    return g_type_register_static(APP_INDICATOR_TYPE, "ShellGtkIndicator", &info, GTypeFlags(0));
  }();
  return type;
}

AppIndicator* new_indicator(const std::string& id, const std::string& icon_name) {
  // What app_indicator_new() does, for the subclass.
  return APP_INDICATOR(g_object_new(indicator_type(), "id", id.c_str(), "category",
                                    "ApplicationStatus", "icon-name", icon_name.c_str(), nullptr));
}

struct MenuItem {
  BackendHost* host = nullptr;
  std::string tray_id;
  std::string item_id;
};

// A real folder of this user's that neither group nor others may write to.
bool own_folder(const std::filesystem::path& folder) {
  struct stat st {};
  // 022 are the write bits of group and others: 0700 passes, 0775 does not. lstat() does not
  // follow a link, so a link to a folder fails S_ISDIR.
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 022) == 0;
}

void on_menu_item(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<MenuItem*>(data);
  item->host->on_menu_event(item->tray_id, MenuEvent{item->item_id});
}

}  // namespace

struct Trays::Icon {
  Ref<AppIndicator> indicator;
  Ref<GtkWidget> menu;
  std::vector<std::unique_ptr<MenuItem>> items;
  std::filesystem::path icon_file;
  std::vector<Connection> connections;

  ~Icon() {
    // The handlers point into `items`, so they go before the items do. The remove() that takes an
    // error code does not throw, as a destructor needs.
    connections.clear();
    if (indicator) app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
    if (!icon_file.empty()) {
      std::error_code ec;
      std::filesystem::remove(icon_file, ec);
    }
  }
};

Trays::Trays(BackendHost& host) : host_(host) {}

Trays::~Trays() {
  clear();
}

void Trays::clear() {
  icons_.clear();
}

Result Trays::create(const TrayIconSpec& spec) {
  auto tray = std::make_unique<Icon>();
  std::string icon_name;
  if (spec.icon) {
    // The largest size: hosts scale the file down to what their panel and scale need.
    const Image* image = &*spec.icon;
    // Widths 16, 32 and 24 pick 32. The first image is not checked here; if it is chosen and not
    // valid, write_icon() refuses it.
    for (const Image& larger : spec.larger_icons) {
      if (larger.valid() && larger.width > image->width) image = &larger;
    }
    auto file = write_icon(spec.id, *image);
    if (!file) return std::unexpected(file.error());
    // Recorded at once, so that a failure below also removes the file.
    tray->icon_file = *file;
    icon_name = file->string();
  }
  tray->indicator = Ref<AppIndicator>::adopt(new_indicator(spec.id, icon_name));
  if (!tray->indicator) return std::unexpected(failure("cannot create the indicator"));
  AppIndicator* indicator = tray->indicator.get();
  if (!icon_name.empty()) {
    app_indicator_set_icon_full(indicator, icon_name.c_str(),
                                spec.tooltip ? spec.tooltip->c_str() : "");
  }
  app_indicator_set_title(indicator, spec.tooltip ? spec.tooltip->c_str() : "");
  app_indicator_set_label(indicator, spec.title ? spec.title->c_str() : "", "");

  tray->menu = sink(gtk_menu_new());
  for (const auto& item : spec.menu.items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu.get()), widget);
    // The handler keeps this raw pointer. Moving the unique_ptr into `items`, or growing that
    // vector, does not move the MenuItem.
    auto data = std::make_unique<MenuItem>(MenuItem{&host_, spec.id, item.id});
    tray->connections.push_back(connect<&on_menu_item>(widget, "activate", data.get()));
    tray->items.push_back(std::move(data));
  }
  gtk_widget_show_all(tray->menu.get());
  app_indicator_set_menu(indicator, GTK_MENU(tray->menu.get()));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // An icon with the same id is destroyed here, along with its file. The new file has another
  // serial in its name and survives. A failure before this point leaves the earlier icon in place.
  icons_[spec.id] = std::move(tray);
  return {};
}

Result Trays::set_tooltip(std::string_view id, const std::optional<std::string>& text) {
  // Looked up before the bus, so an unknown id answers not_found even without one.
  auto it = icons_.find(id);
  if (it == icons_.end()) return std::unexpected(missing("tray icon"));
  if (session_bus() == nullptr) return std::unexpected(failure("no session bus"));
  app_indicator_set_title(it->second->indicator.get(), text ? text->c_str() : "");
  return {};
}

Result Trays::set_title(std::string_view id, const std::optional<std::string>& text) {
  auto it = icons_.find(id);
  if (it == icons_.end()) return std::unexpected(missing("tray icon"));
  if (session_bus() == nullptr) return std::unexpected(failure("no session bus"));
  app_indicator_set_label(it->second->indicator.get(), text ? text->c_str() : "", "");
  return {};
}

Result Trays::set_badge_count(std::optional<std::int64_t> count) {
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return std::unexpected(failure("no session bus"));
  const std::string app_uri = "application://" + host_.context().identifier + ".desktop";
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // None becomes 0, sent with count-visible false; 3 is sent with true. Success means that the
  // signal was sent, not that a launcher shows it.
  const std::int64_t n = count.value_or(0);
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(n));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(n != 0));
  ErrorBox error;
  if (!g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/shell",
                                     "com.canonical.Unity.LauncherEntry", "Update",
                                     g_variant_new("(sa{sv})", app_uri.c_str(), &props),
                                     error.out())) {
    return std::unexpected(failure(error.message()));
  }
  return {};
}

GDBusConnection* Trays::session_bus() {
  // A failed connection is not remembered: bus_ stays empty and the next call tries again.
  if (!bus_) {
    ErrorBox error;
    bus_ = Ref<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  }
  return bus_.get();
}

std::expected<std::filesystem::path, Error> Trays::write_icon(const std::string& id,
                                                              const Image& image) {
  auto pixbuf = pixbuf_from(image);
  if (!pixbuf) return std::unexpected(Error::make(ErrorCode::invalid_argument, "bad image"));
  const std::string app = host_.context().identifier.empty() ? "shell" : host_.context().identifier;
  std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / app;
  // Succeeds for an existing folder too, without changing its mode, hence the chmod after it.
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    return std::unexpected(failure("cannot create the icon folder"));
  }
  ::chmod(folder.c_str(), 0700);
  // Icons are written by name: in a folder someone else could change, a link put there would
  // have this user overwrite a file of theirs.
  if (!own_folder(folder.parent_path()) || !own_folder(folder)) {
    // The parent counts as well: whoever can write to it could put another folder in this one's
    // place.
    return std::unexpected(failure("the icon folder is not this user's own"));
  }
  std::string safe;
  // Leaves no slash or dot, so the name stays inside the folder: "a/b.c" becomes "a_b_c".
  for (char ch : id) safe.push_back(g_ascii_isalnum(ch) ? ch : '_');
  // "a/b" and "a_b" both become "a_b"; the serial keeps them apart, as in "tray-a_b-1.png" and
  // "tray-a_b-2.png".
  const auto file = folder / ("tray-" + safe + "-" + std::to_string(++icon_serial_) + ".png");
  ErrorBox error;
  if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", error.out(), nullptr)) {
    return std::unexpected(failure(error.message()));
  }
  return file;
}

}  // namespace shell::gtk
