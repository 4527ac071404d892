// The desktop command handler: the seven commands the hub pages and the offline page call, as a
// table of {name, gate, handler}.
//
// Threads: the shell calls the handler on the main thread. Synchronous commands answer before it
// returns; the notification commands may answer later from any thread through the responder.
// The handler keeps no state of its own: it reads the configuration, ConnectionState, the tray
// and the notifications feature it was given.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <shell/invoke.hpp>
#include <span>

#include "desktop/notifications/notifications.hpp"

namespace program {

inline constexpr std::string_view notifications_unsupported =
    "notifications are not supported on this platform yet";

// Largest unread count shown; larger counts show as this.
inline constexpr std::uint32_t max_unread_shown = 9999;

// Who may call a command, read from the call (the calling web view and document): success, or
// the refusal the call is answered with.
using Gate = std::expected<void, std::string> (*)(const shell::Invoke& call);

// What a command does once its arguments are decoded and its caller passed the gate.
using Work = std::function<void()>;

// A command: its name, its gate, and its handler. The handler decodes the call's arguments and
// returns the work, or the argument error the call is answered with; the gate is checked once,
// after the arguments and before the work. `notifications` is the feature, or null where the
// platform has none.
struct Command {
  std::string_view name;
  Gate gate;
  std::expected<Work, std::string> (*handler)(
      shell::Invoke& call, const desktop::notifications::Notifications* notifications);
};

// The seven commands.
std::span<const Command> commands();

// The handler: true for the seven command names (matched exactly), false for any other name.
// Without `notifications` the notification commands answer notifications_unsupported.
bool handle_command(shell::Invoke& call,
                    const desktop::notifications::Notifications* notifications);

// handle_command bound to `notifications`, for Builder::invoke_handler.
shell::InvokeHandler command_handler(
    std::shared_ptr<const desktop::notifications::Notifications> notifications = nullptr);

// The tray tooltip for an unread count already capped: "Vornix" or "Vornix: {n} unread".
std::string unread_tooltip(std::uint32_t shown);

// desktop_channel's answer from the updater's settings entry (null when there is none) and the
// value of VORNIX_DESKTOP_UPDATE_CHANNEL (nullopt when unset):
// {"compiled": channel, "override": channel or null}, or the failure message.
std::expected<nlohmann::json, std::string> resolve_update_channel(
    const nlohmann::json* updater_config, std::optional<std::string_view> override_value);

}  // namespace program
