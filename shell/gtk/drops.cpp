#include "drops.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <shell/log.hpp>
#include <url/url.hpp>

#include "file_drops.hpp"

namespace shell::gtk {
namespace js {
extern const char drop_files[];
}  // namespace js

namespace {

constexpr std::string_view log_target = "shell::gtk";

// A drop of files, waiting to be read or being read: its URIs and the drop point in the page's
// CSS pixels.
struct FilesDropped {
  std::vector<std::string> uris;
  double x = 0;
  double y = 0;
};

}  // namespace

struct DropGuard::State {
  WebKitWebView* view = nullptr;
  std::vector<std::string> dropped;  // the latest drag's URLs, serialised, until refused
  Ref<GdkDragContext> drag;          // the latest drag whose URI list came
  std::vector<std::string> uris;     // that list as it came
  // Drops of files in the order made; the first is being read. One at a time, so that the page
  // gets them in that order.
  std::deque<FilesDropped> files;
  Ref<GCancellable> cancellable = Ref<GCancellable>::adopt(g_cancellable_new());
};

namespace {

using Weak = std::weak_ptr<DropGuard::State>;

void read_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) noexcept {
  FileDrop* drop = nullptr;
  run_guarded([&] {
    drop = new FileDrop(read_dropped_files(*static_cast<std::vector<std::string>*>(data)));
  });
  g_task_return_pointer(task, drop, destroy<FileDrop>);
}

void read_next(const std::shared_ptr<DropGuard::State>& state);

// On the main thread, once the first waiting drop's files are read.
void on_read(GObject*, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
  run_guarded([&] {
    std::unique_ptr<FileDrop> drop(
        static_cast<FileDrop*>(g_task_propagate_pointer(G_TASK(result), nullptr)));
    auto state = weak->lock();
    if (!state || state->files.empty()) return;  // the view is gone
    const FilesDropped at = std::move(state->files.front());
    state->files.pop_front();
    if (!state->files.empty()) read_next(state);
    if (!drop) return;
    for (const auto& problem : drop->problems) log(LogLevel::warn, log_target, problem);
    if (drop->files.empty()) return;
    // Built by hand rather than as one JSON value: the Base64 needs no escaping, and a drop near
    // the limit is not copied once more.
    const auto quoted = [](const std::string& text) {
      return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::string script = std::string("(") + js::drop_files + ")([";
    for (auto& file : drop->files) {
      Owned<gchar> base64 = Owned<gchar>::adopt(
          g_base64_encode(reinterpret_cast<const guchar*>(file.bytes.data()), file.bytes.size()));
      std::string().swap(file.bytes);
      script +=
          "{\"name\": " + quoted(file.name) + ", \"type\": " + quoted(file.type) + ", \"data\": \"";
      script += base64.get();
      script += "\"},";
    }
    script += "], " + nlohmann::json(at.x).dump() + ", " + nlohmann::json(at.y).dump() + ");";
    webkit_web_view_evaluate_javascript(state->view, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

void read_next(const std::shared_ptr<DropGuard::State>& state) {
  GTask* task = g_task_new(nullptr, state->cancellable.get(), on_read, new Weak(state));
  g_task_set_task_data(task, new std::vector<std::string>(state->files.front().uris),
                       destroy<std::vector<std::string>>);
  g_task_run_in_thread(task, read_in_thread);
  g_object_unref(task);
}

}  // namespace

struct DropGuard::Handlers {
  // Runs before the engine's own handler. The engine asks for each target it knows of a drag
  // (text, the URI list, ...) once, in an order of its own: only a URI list replaces the
  // drag's URIs, and a new drag forgets the last one's.
  static void on_data_received(GtkWidget*, GdkDragContext* context, gint, gint,
                               GtkSelectionData* data, guint, guint, gpointer self) {
    auto& state = **static_cast<std::shared_ptr<State>*>(self);
    if (context != state.drag.get()) {
      state.dropped.clear();
      state.uris.clear();
      state.drag = Ref<GdkDragContext>::share(context);
    }
    gchar** uris = data != nullptr ? gtk_selection_data_get_uris(data) : nullptr;
    if (uris == nullptr) return;
    state.dropped.clear();
    state.uris.clear();
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
      state.uris.emplace_back(*uri);
      if (auto target = url::Url::parse(*uri)) state.dropped.push_back(target->href());
    }
    g_strfreev(uris);
  }

  // Before the engine's own drop: a drop of files alone is taken here, and the engine never
  // sees it (a true return ends the signal's emission).
  static gboolean on_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                          gpointer self) {
    const auto& state = *static_cast<std::shared_ptr<State>*>(self);
    if (state->drag.get() != context || !only_file_uris(state->uris)) return FALSE;
    // The page gets copies: a drop the engine agreed to as a move is not reported done, so that
    // no source takes it as leave to delete its files.
    const bool moved = gdk_drag_context_get_selected_action(context) == GDK_ACTION_MOVE;
    gtk_drag_finish(context, moved ? FALSE : TRUE, FALSE, time);
    // Widget pixels to the page's CSS pixels.
    double zoom = webkit_web_view_get_zoom_level(state->view);
    if (webkit_settings_get_zoom_text_only(webkit_web_view_get_settings(state->view)) ||
        zoom <= 0) {
      zoom = 1;
    }
    state->files.push_back({std::exchange(state->uris, {}), x / zoom, y / zoom});
    state->drag.reset();
    state->dropped.clear();
    if (state->files.size() == 1) read_next(state);
    return TRUE;
  }

  // A person's click or key press: what follows is theirs, not the drop's.
  static gboolean on_input(GtkWidget*, GdkEvent*, gpointer self) {
    (*static_cast<std::shared_ptr<State>*>(self))->dropped.clear();
    return FALSE;
  }
};

DropGuard::DropGuard(WebKitWebView* view) : state_(std::make_shared<State>()) {
  state_->view = view;
  connections_.push_back(connect<&Handlers::on_data_received>(view, "drag-data-received", &state_));
  connections_.push_back(connect<&Handlers::on_drop>(view, "drag-drop", &state_));
  connections_.push_back(connect<&Handlers::on_input>(view, "button-press-event", &state_));
  connections_.push_back(connect<&Handlers::on_input>(view, "key-press-event", &state_));
}

DropGuard::~DropGuard() {
  connections_.clear();
  g_cancellable_cancel(state_->cancellable.get());
}

bool DropGuard::refuses(std::string_view href) {
  auto& dropped = state_->dropped;
  const auto it = std::ranges::find(dropped, href);
  if (it == dropped.end()) return false;
  dropped.erase(it);
  return true;
}

}  // namespace shell::gtk
