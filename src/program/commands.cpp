/*
 * Dispatches the page commands that the program itself answers. Each table row joins a name with a
 * gate and a handler; the handler decodes arguments and returns a closure, which handle_command
 * runs once the gate admits the caller. The closures capture the call by reference, so they must
 * run before the call object goes away. The notification handlers accept a null Notifications
 * pointer and then reject the call as unsupported.
 */
#include "program/commands.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <utility>

#include <shell/handles.hpp>
#include <url/url.hpp>
#include <vornix/build_settings.hpp>

#include "desktop/connection.hpp"
#include "desktop/trusted_window.hpp"

namespace program {
namespace {

constexpr std::string_view tray_id = "hub";
constexpr std::string_view channel_variable = "VORNIX_DESKTOP_UPDATE_CHANNEL";
constexpr std::array<std::string_view, 3> channels = {"stable", "internal", "beta"};

using Notifications = desktop::notifications::Notifications;
using Decoded = std::expected<Work, std::string>;

Decoded desktop_ready(shell::Invoke& call, const Notifications*) {
  return [&call] {
    // Looked up when the closure runs: a call that arrives before the state is managed is
    // rejected.
    if (call.app.try_state<desktop::ConnectionState>() == nullptr) {
      call.responder.reject("unavailable");
      return;
    }
    desktop::mark_ready(call.app);
    call.responder.resolve(nullptr);
  };
}

Decoded desktop_retry(shell::Invoke& call, const Notifications*) {
  return [&call] {
    if (call.app.try_state<desktop::ConnectionState>() == nullptr) {
      call.responder.reject("unavailable");
      return;
    }
    if (!desktop::retry(call.app, call.webview)) {
      call.responder.reject("unavailable");
      return;
    }
    call.responder.resolve(nullptr);
  };
}

// Shows the unread count in the tray and on the window badge. The count is capped at
// max_unread_shown first, so tooltip, title and badge agree. Zero clears them: the tooltip becomes
// the bare name, the title an empty string and the badge nullopt. Without a tray icon, only the
// badge is set.
Decoded desktop_unread(shell::Invoke& call, const Notifications*) {
  const auto count = call.arg_u32("count");
  if (!count) return std::unexpected(count.error());
  return [&call, shown = std::min(*count, max_unread_shown)] {
    // The command runs on the main thread, where tray requests belong.
    if (const auto tray = call.app.tray_by_id(tray_id)) {
      const std::string title = shown == 0 ? std::string() : std::to_string(shown);
      if (!tray->set_tooltip(unread_tooltip(shown)) || !tray->set_title(title)) {
        call.responder.reject("tray unavailable");
        return;
      }
    }

    const std::optional<std::int64_t> badge =
        shown == 0 ? std::nullopt : std::optional<std::int64_t>(shown);
    if (!call.window.set_badge_count(badge)) {
      call.responder.reject("badge unavailable");
      return;
    }
    call.responder.resolve(nullptr);
  };
}

Decoded desktop_channel(shell::Invoke& call, const Notifications*) {
  return [&call] {
    // getenv needs a terminated string, which a string_view does not promise, so the name is
    // copied. An unset variable becomes nullopt, while one set to an empty value is passed on and
    // rejected as an invalid channel.
    const char* value = std::getenv(std::string(channel_variable).c_str());
    auto answer = resolve_update_channel(
        call.app.context().plugin_config("updater"),
        value == nullptr ? std::nullopt : std::optional<std::string_view>(value));
    if (!answer) {
      call.responder.reject(answer.error());
      return;
    }
    call.responder.resolve(std::move(*answer));
  };
}

void unsupported(shell::Invoke& call) {
  call.responder.reject(std::string(notifications_unsupported));
}

// Reads three required strings in order; the first one that fails supplies the error. The closure
// is mutable so that it can move the strings on, which makes it good for a single run.
Decoded notification_send(shell::Invoke& call, const Notifications* notifications) {
  auto target = call.arg_string("target");
  if (!target) return std::unexpected(target.error());
  auto title = call.arg_string("title");
  if (!title) return std::unexpected(title.error());
  auto body = call.arg_string("body");
  if (!body) return std::unexpected(body.error());
  return [&call, notifications, target = std::move(*target), title = std::move(*title),
          body = std::move(*body)]() mutable {
    if (notifications == nullptr) return unsupported(call);
    notifications->send(call, std::move(target), std::move(title), std::move(body));
  };
}

Decoded notification_permission(shell::Invoke& call, const Notifications* notifications) {
  const auto request = call.arg_bool("request");
  if (!request) return std::unexpected(request.error());
  return [&call, notifications, request = *request] {
    if (notifications == nullptr) return unsupported(call);
    notifications->permission(call, request);
  };
}

Decoded notification_clear(shell::Invoke& call, const Notifications* notifications) {
  return [&call, notifications] {
    if (notifications == nullptr) return unsupported(call);
    notifications->clear(call);
  };
}

// Names must be unique, because the lookup takes the first match. Only desktop_retry is meant for
// the offline page; the other six rows require the hub origin.
constexpr std::array<Command, 7> table = {{
    {"desktop_ready", desktop::trusted_window, desktop_ready},
    {"desktop_retry", desktop::offline_page_caller, desktop_retry},
    {"desktop_unread", desktop::trusted_window, desktop_unread},
    {"desktop_channel", desktop::trusted_window, desktop_channel},
    {"desktop_notification_send", desktop::trusted_window, notification_send},
    {"desktop_notification_clear", desktop::trusted_window, notification_clear},
    {"desktop_notification_permission", desktop::trusted_window, notification_permission},
}};

}  // namespace

std::string unread_tooltip(std::uint32_t shown) {
  if (shown == 0) return "Vornix";
  return "Vornix: " + std::to_string(shown) + " unread";
}

// Finds which channel the configured endpoint belongs to and reports it with the optional
// override. Exactly one endpoint is accepted, and it must equal an address built from hub_origin.
// For example, hub_origin followed by /api/desktop/updates/beta, with the override "internal",
// gives "beta" as compiled and "internal" as override; without an override the second value is
// null.
std::expected<nlohmann::json, std::string> resolve_update_channel(
    const nlohmann::json* updater_config, std::optional<std::string_view> override_value) {
  if (updater_config == nullptr || !updater_config->is_object()) {
    return std::unexpected("missing endpoint");
  }
  const auto endpoints = updater_config->find("endpoints");
  if (endpoints == updater_config->end() || !endpoints->is_array()) {
    return std::unexpected("missing endpoint");
  }
  if (endpoints->size() != 1 || !endpoints->front().is_string()) {
    return std::unexpected("unapproved endpoint");
  }
  const std::string& endpoint = endpoints->front().get_ref<const std::string&>();
  const std::string origin(build::hub_origin);
  std::optional<std::string_view> compiled;
  for (const std::string_view name : channels) {
    const std::string plain = origin + "/api/desktop/updates/" + std::string(name);
    // Only stable has a second accepted form, the latest.json file under the downloads path.
    const bool stable_file =
        name == "stable" &&
        endpoint == origin + "/downloads/desktop/updates/" + std::string(name) + "/latest.json";
    if (endpoint == plain || stable_file) {
      compiled = name;
      break;
    }
  }
  if (!compiled) return std::unexpected("unapproved endpoint");

  nlohmann::json chosen = nullptr;
  if (override_value) {
    // The override is looked at only after the endpoint has matched, so it cannot make up for an
    // unapproved endpoint.
    const auto known = std::find(channels.begin(), channels.end(), *override_value);
    if (known == channels.end()) return std::unexpected("invalid distribution channel");
    chosen = std::string(*known);
  }
  return nlohmann::json{{"compiled", std::string(*compiled)}, {"override", std::move(chosen)}};
}

std::span<const Command> commands() {
  return table;
}

// Returns false, with the call unanswered, when the name is not in the table. Otherwise it
// decodes, asks the gate, and runs the work only if both succeed. Decoding must stay free of side
// effects, because it happens before the caller is checked.
bool handle_command(shell::Invoke& call, const Notifications* notifications) {
  const auto entry = std::find_if(table.begin(), table.end(),
                                  [&](const Command& c) { return c.name == call.command; });
  if (entry == table.end()) return false;
  auto work = entry->handler(call, notifications);
  if (!work) {
    call.responder.reject(std::move(work.error()));
  } else if (auto admitted = entry->gate(call); !admitted) {
    call.responder.reject(std::move(admitted.error()));
  } else {
    (*work)();
  }
  return true;
}

// The handler shares ownership of notifications, so the object lives at least as long as the
// handler. A null pointer is allowed and reaches the command handlers as null.
shell::InvokeHandler command_handler(std::shared_ptr<const Notifications> notifications) {
  return [notifications = std::move(notifications)](shell::Invoke& call) {
    return handle_command(call, notifications.get());
  };
}

}  // namespace program
