// The notifications feature's platform layer on the shell's notification module
// (shell::Notifications; org.freedesktop.Notifications in the GTK backend, the system's
// notification centre in the macOS one): delivery with the target as the identity, the
// permission, clearing, and clicks.
//
// Threads and ownership: see desktop/notifications/platform.hpp. The completions the backend
// calls only send on a one-shot channel raced against a timer, so no thread blocks while a
// coroutine waits; a late completion finds the channel closed.
#pragma once

#include <memory>

#include "desktop/notifications/platform.hpp"

namespace desktop::notifications_shell {

std::shared_ptr<notifications::Platform> make_platform();

}  // namespace desktop::notifications_shell
