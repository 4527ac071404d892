// Tray icons (libayatana-appindicator3, StatusNotifierItem) and the launcher badge
// (com.canonical.Unity.LauncherEntry over the session bus) (shell::gtk only).
//
// Threads: main thread only. Ownership: the backend owns its Trays; each icon keeps its
// indicator, menu and icon file until it is dropped, and then leaves nothing behind.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <shell/backend.hpp>

#include "gobject.hpp"

namespace shell::gtk {

// A pixbuf with its own copy of the image's pixels; empty for an image that is not valid.
Ref<GdkPixbuf> pixbuf_from(const Image& image);

class Trays {
public:
  explicit Trays(BackendHost& host);
  ~Trays();
  Trays(const Trays&) = delete;
  Trays& operator=(const Trays&) = delete;

  // Menu items report to BackendHost::on_menu_event. Works without a tray host: the item is
  // exported all the same. Without a session bus the icon is made but nothing can show it.
  Result create(const TrayIconSpec& spec);
  // The indicator's title (what hosts show as tooltip) and the label beside the icon. Without a
  // session bus they fail: no host can show them.
  Result set_tooltip(std::string_view id, const std::optional<std::string>& text);
  Result set_title(std::string_view id, const std::optional<std::string>& text);
  // The launcher entry's count; none or 0 hides it.
  Result set_badge_count(std::optional<std::int64_t> count);
  // Drops every icon.
  void clear();

  struct Icon;

private:
  std::expected<std::filesystem::path, Error> write_icon(const std::string& id, const Image& image);
  GDBusConnection* session_bus();

  BackendHost& host_;
  std::map<std::string, std::unique_ptr<Icon>, std::less<>> icons_;
  Ref<GDBusConnection> bus_;
  unsigned icon_serial_ = 0;
};

}  // namespace shell::gtk
