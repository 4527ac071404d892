#include "drops.hpp"

#include <algorithm>

#include <url/url.hpp>

namespace shell::gtk {

struct DropGuard::Handlers {
  // Runs before the engine's own handler, which may ask for the data again on every motion.
  static void on_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data,
                               guint, guint, gpointer self) {
    auto& guard = *static_cast<DropGuard*>(self);
    guard.dropped_.clear();
    gchar** uris = data != nullptr ? gtk_selection_data_get_uris(data) : nullptr;
    for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
      if (auto target = url::Url::parse(*uri)) guard.dropped_.push_back(target->href());
    }
    g_strfreev(uris);
  }

  // A person's click or key press: what follows is theirs, not the drop's.
  static gboolean on_input(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<DropGuard*>(self)->dropped_.clear();
    return FALSE;
  }
};

DropGuard::DropGuard(WebKitWebView* view) {
  connections_.push_back(
      connect<&Handlers::on_data_received>(view, "drag-data-received", this));
  connections_.push_back(connect<&Handlers::on_input>(view, "button-press-event", this));
  connections_.push_back(connect<&Handlers::on_input>(view, "key-press-event", this));
}

bool DropGuard::refuses(std::string_view uri) {
  const auto it = std::ranges::find(dropped_, uri);
  if (it == dropped_.end()) return false;
  dropped_.erase(it);
  return true;
}

}  // namespace shell::gtk
