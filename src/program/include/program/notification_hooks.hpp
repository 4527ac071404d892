// The notification commands as the command handler's hooks, and the notification set-up as a
// step of the setup.
//
// Threads: the hooks run where the command handler runs (the main thread); see commands.hpp.
#pragma once

#include <expected>
#include <string>

#include <shell/handles.hpp>

#include "program/commands.hpp"

namespace desktop::notifications {

// desktop_notification_send, _permission and _clear for hub::command_handler.
hub::NotificationCommands command_hooks();

// The notification set-up of the setup step (platform::setup); never fails.
std::expected<void, std::string> setup_step(const shell::App& app);

}  // namespace desktop::notifications
