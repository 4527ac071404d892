// The desktop command handler: the seven commands the hub pages and the offline page call.
//
// Threads: the shell calls the handler on the main thread. Synchronous commands answer before it
// returns; the notification hooks may answer later from any thread through the responder. The
// handler keeps no state of its own: it reads the configuration, ConnectionState and the tray.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <shell/invoke.hpp>

namespace hub {

// The platform work of the three notification commands. Each hook is called on the main thread
// after the arguments are decoded and the caller passed trusted_window, and answers the call
// through call.responder (from any thread, later if it likes). An empty hook answers
// notifications_unsupported.
struct NotificationCommands {
  std::function<void(shell::Invoke& call, std::string target, std::string title, std::string body)>
      send;
  std::function<void(shell::Invoke& call, bool request)> permission;
  std::function<void(shell::Invoke& call)> clear;
};

inline constexpr std::string_view notifications_unsupported =
    "notifications are not supported on this platform yet";

// Largest unread count shown; larger counts show as this.
inline constexpr std::uint32_t max_unread_shown = 9999;

// The handler: true for the seven command names (matched exactly), false for any other name.
bool handle_command(shell::Invoke& call, const NotificationCommands& notifications);

// handle_command bound to `notifications`, for Builder::invoke_handler.
shell::InvokeHandler command_handler(NotificationCommands notifications = {});

// The tray tooltip for an unread count already capped: "Vornix" or "Vornix: {n} unread".
std::string unread_tooltip(std::uint32_t shown);

// desktop_channel's answer from the updater's settings entry (null when there is none) and the
// value of VORNIX_DESKTOP_UPDATE_CHANNEL (nullopt when unset):
// {"compiled": channel, "override": channel or null}, or the failure message.
std::expected<nlohmann::json, std::string> resolve_update_channel(
    const nlohmann::json* updater_config, std::optional<std::string_view> override_value);

}  // namespace hub
