#include "notifications.hpp"

#include <gio/gio.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "gobject.hpp"

namespace shell::gtk {
namespace {

constexpr const char* bus_name = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";
constexpr const char* interface = "org.freedesktop.Notifications";
// Longer than any caller's own wait, so that a server that never answers is reported by the
// caller's time limit rather than by the bus.
constexpr int call_timeout_ms = 20000;

struct NotifyCall;

}  // namespace

struct Notifications::State {
  std::mutex mutex;
  Ref<GDBusConnection> bus;
  bool bus_tried = false;
  Subscription invoked;
  Subscription closed;
  std::optional<bool> body_markup;
  std::map<std::string, guint32> id_by_tag;  // notifications with an identity
  std::map<guint32, std::string> tag_by_id;  // every notification still open ("" : no identity)
  std::map<guint32, std::function<void(std::string)>> activation_by_id;
  // Sends of one tag go one at a time, each after the server has named the previous one's id,
  // so that each replaces the last. A tag is listed while one of its sends is under way; the
  // list holds the sends that wait behind it.
  std::map<std::string, std::deque<std::unique_ptr<NotifyCall>>> waiting_by_tag;
  // Counts remove_all calls: a send requested before a clear is closed once its id arrives.
  std::uint64_t clears = 0;

  GDBusConnection* connection() {
    std::lock_guard lock(mutex);
    if (!bus_tried) {
      bus_tried = true;
      ErrorBox error;
      bus = Ref<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    }
    return bus.get();
  }

  // Whether the server interprets markup in bodies, once it has said so.
  std::optional<bool> known_markup() {
    std::lock_guard lock(mutex);
    return body_markup;
  }
};

namespace {

// ActionInvoked(id, "default") is a click; NotificationClosed(id, reason) forgets the id.
void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
               GVariant* parameters, gpointer data) {
  auto* state = static_cast<Notifications::State*>(data);
  guint32 id = 0;
  const gchar* action = nullptr;
  if (g_strcmp0(signal, "NotificationClosed") == 0) {
    guint32 reason = 0;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
    g_variant_get(parameters, "(uu)", &id, &reason);
    std::lock_guard lock(state->mutex);
    auto it = state->tag_by_id.find(id);
    if (it == state->tag_by_id.end()) return;
    if (auto t = state->id_by_tag.find(it->second);
        t != state->id_by_tag.end() && t->second == id) {
      state->id_by_tag.erase(t);
    }
    state->activation_by_id.erase(id);
    state->tag_by_id.erase(it);
    return;
  }
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
  g_variant_get(parameters, "(u&s)", &id, &action);
  if (g_strcmp0(action, "default") != 0) return;
  std::function<void(std::string)> activate;
  std::string tag;
  {
    std::lock_guard lock(state->mutex);
    auto it = state->tag_by_id.find(id);
    if (it == state->tag_by_id.end() || it->second.empty()) return;  // no identity, no click path
    tag = it->second;
    if (auto a = state->activation_by_id.find(id); a != state->activation_by_id.end()) {
      activate = a->second;
    }
  }
  if (activate) activate(tag);
}

struct NotifyCall {
  std::shared_ptr<Notifications::State> state;
  std::string tag;
  std::string title;
  std::string body;
  std::function<void(std::expected<void, std::string>)> done;
  std::function<void(std::string)> on_activate;
  std::uint64_t clears = 0;  // State::clears when the send was requested
};

void on_notify_reply(GObject* source, GAsyncResult* result, std::unique_ptr<NotifyCall> call);
void on_capabilities(GObject* source, GAsyncResult* result, std::unique_ptr<NotifyCall> call);

void close_notification(GDBusConnection* conn, guint32 id) {
  g_dbus_connection_call(conn, bus_name, object_path, interface, "CloseNotification",
                         g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         nullptr, nullptr);
}

// Asks the server's capabilities first while they are unknown; the call is owned by the
// D-Bus reply from here on.
void start_notify(GDBusConnection* conn, std::unique_ptr<NotifyCall> call);

// The next send of `tag` once the one under way has its answer, or none.
std::unique_ptr<NotifyCall> next_of(Notifications::State& state, const std::string& tag) {
  if (tag.empty()) return nullptr;
  std::lock_guard lock(state.mutex);
  auto it = state.waiting_by_tag.find(tag);
  if (it == state.waiting_by_tag.end()) return nullptr;
  if (it->second.empty()) {
    state.waiting_by_tag.erase(it);
    return nullptr;
  }
  auto next = std::move(it->second.front());
  it->second.pop_front();
  return next;
}

// Hands the notification to the server; `markup`: escape the body so it is shown as written.
void send_notify(GDBusConnection* conn, std::unique_ptr<NotifyCall> call, bool markup) {
  std::string body = call->body;
  if (markup) {
    Owned<gchar> escaped(g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size())));
    body = escaped.get();
  }
  guint32 replaces = 0;
  {
    std::lock_guard lock(call->state->mutex);
    auto& ids = call->state->id_by_tag;
    if (auto it = call->tag.empty() ? ids.end() : ids.find(call->tag); it != ids.end()) {
      replaces = it->second;
    }
  }
  const gchar* actions[] = {"default", "Open", nullptr};
  // The program name is the application's identifier: the desktop entry's id (without
  // ".desktop") and the themed icon name that entry installs.
  const char* app_id = g_get_prgname();
  const bool has_id = app_id != nullptr && *app_id != '\0';
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (has_id) g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_id));
  const char* app_name = g_get_application_name();
  GVariant* params = g_variant_new(
      "(susss^asa{sv}i)", app_name != nullptr ? app_name : "", replaces, has_id ? app_id : "",
      call->title.c_str(), body.c_str(), actions, &hints, -1);
  g_dbus_connection_call(conn, bus_name, object_path, interface, "Notify", params,
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr,
                         &owning_reply<NotifyCall, &on_notify_reply>, call.release());
}

// The server's capabilities decide whether bodies are escaped. A server that does not say is
// given escaped text: visible entities are better than page text taken as markup. Only an
// answer is remembered.
void on_capabilities(GObject* source, GAsyncResult* result, std::unique_ptr<NotifyCall> call) {
  auto* conn = G_DBUS_CONNECTION(source);
  auto reply = Variant::adopt(g_dbus_connection_call_finish(conn, result, nullptr));
  bool markup = true;
  if (reply) {
    markup = false;
    VariantIter iter;
    g_variant_get(reply.get(), "(as)", iter.out());
    const gchar* cap = nullptr;
    while (g_variant_iter_next(iter.get(), "&s", &cap)) {
      if (g_strcmp0(cap, "body-markup") == 0) markup = true;
    }
    std::lock_guard lock(call->state->mutex);
    call->state->body_markup = markup;
  }
  send_notify(conn, std::move(call), markup);
}

void on_notify_reply(GObject* source, GAsyncResult* result, std::unique_ptr<NotifyCall> call) {
  auto* conn = G_DBUS_CONNECTION(source);
  ErrorBox error;
  auto reply = Variant::adopt(g_dbus_connection_call_finish(conn, result, error.out()));
  std::expected<void, std::string> outcome;
  if (!reply) {
    outcome = std::unexpected(std::string(error.message()));
  } else {
    guint32 id = 0;
    g_variant_get(reply.get(), "(u)", &id);
    std::optional<guint32> close;
    {
      std::lock_guard lock(call->state->mutex);
      auto& state = *call->state;
      if (state.clears != call->clears) {
        close = id;  // cleared while it was on its way
      } else {
        if (!call->tag.empty()) {
          // A different id means the earlier notification was not replaced: it goes too.
          if (auto old = state.id_by_tag.find(call->tag);
              old != state.id_by_tag.end() && old->second != id) {
            close = old->second;
            state.tag_by_id.erase(old->second);
            state.activation_by_id.erase(old->second);
          }
          state.id_by_tag[call->tag] = id;
        }
        state.tag_by_id[id] = call->tag;
        state.activation_by_id[id] = call->on_activate;
      }
    }
    if (close) close_notification(conn, *close);
  }
  // The caller's answer may fail without stopping the sends queued behind this one.
  if (call->done) run_guarded([&] { call->done(outcome); });
  if (auto next = next_of(*call->state, call->tag)) start_notify(conn, std::move(next));
}

void start_notify(GDBusConnection* conn, std::unique_ptr<NotifyCall> call) {
  if (auto markup = call->state->known_markup()) {
    send_notify(conn, std::move(call), *markup);
    return;
  }
  g_dbus_connection_call(conn, bus_name, object_path, interface, "GetCapabilities", nullptr,
                         G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                         &owning_reply<NotifyCall, &on_capabilities>, call.release());
}

struct PermissionCall {
  std::function<void(std::expected<NotificationPermission, std::string>)> answer;
};

void on_server_information(GObject* source, GAsyncResult* result,
                           std::unique_ptr<PermissionCall> call) {
  ErrorBox error;
  auto reply =
      Variant::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
  if (!call->answer) return;
  if (reply) {
    call->answer(NotificationPermission::granted);
    return;
  }
  // The bus says nobody serves notifications: there is nothing to permit them.
  if (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    call->answer(NotificationPermission::denied);
    return;
  }
  call->answer(std::unexpected(std::string(error.message())));
}

}  // namespace

Notifications::Notifications() : state_(std::make_shared<State>()) {
  if (GDBusConnection* conn = state_->connection()) {
    state_->invoked = Subscription::subscribe<&on_signal>(
        conn, bus_name, interface, "ActionInvoked", object_path, nullptr, state_.get());
    state_->closed = Subscription::subscribe<&on_signal>(
        conn, bus_name, interface, "NotificationClosed", object_path, nullptr, state_.get());
  }
}

Notifications::~Notifications() {
  // Sends still waiting behind another are dropped unanswered with the loop that would run them.
  std::map<std::string, std::deque<std::unique_ptr<NotifyCall>>> waiting;
  {
    std::lock_guard lock(state_->mutex);
    waiting.swap(state_->waiting_by_tag);
  }
  // The subscriptions carry the bare state: they end with this object, not with the state that
  // replies still on their way keep alive.
  state_->invoked.reset();
  state_->closed.reset();
}

void Notifications::notify(const Notification& notification,
                           std::function<void(std::expected<void, std::string>)> done,
                           std::function<void(std::string)> on_activate) {
  GDBusConnection* conn = state_->connection();
  if (conn == nullptr) {
    if (done) done(std::unexpected(std::string("no session bus")));
    return;
  }
  auto call = std::make_unique<NotifyCall>(NotifyCall{state_, notification.tag, notification.title,
                                                      notification.body, std::move(done),
                                                      std::move(on_activate), 0});
  {
    std::lock_guard lock(state_->mutex);
    call->clears = state_->clears;
    if (!call->tag.empty()) {
      auto [it, first] = state_->waiting_by_tag.try_emplace(call->tag);
      if (!first) {
        it->second.push_back(std::move(call));
        return;
      }
    }
  }
  start_notify(conn, std::move(call));
}

void Notifications::permission(
    bool, std::function<void(std::expected<NotificationPermission, std::string>)> answer) {
  GDBusConnection* conn = state_->connection();
  if (conn == nullptr) {
    // Without a session bus no server can show a notification: nothing to permit.
    if (answer) answer(NotificationPermission::denied);
    return;
  }
  g_dbus_connection_call(conn, bus_name, object_path, interface, "GetServerInformation", nullptr,
                         G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr,
                         &owning_reply<PermissionCall, &on_server_information>,
                         std::make_unique<PermissionCall>(std::move(answer)).release());
}

std::expected<void, std::string> Notifications::remove_all() {
  GDBusConnection* conn = state_->connection();
  if (conn == nullptr) return std::unexpected(std::string("no session bus"));
  std::map<guint32, std::string> ids;
  {
    std::lock_guard lock(state_->mutex);
    ids.swap(state_->tag_by_id);
    state_->id_by_tag.clear();
    state_->activation_by_id.clear();
    ++state_->clears;
  }
  for (const auto& [id, tag] : ids) close_notification(conn, id);
  return {};
}

}  // namespace shell::gtk
