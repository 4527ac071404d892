// The Linux layer of the notifications feature, on the shell's notification interface
// (org.freedesktop.Notifications in the GTK backend): delivery with the target as the server-side
// identity, the permission from the server's presence, clearing, and clicks ("default" action).
//
// Threads and ownership: see desktop/notifications/platform.hpp. The completions the backend
// calls only send on a one-shot channel raced against a timer, so no thread blocks while a
// coroutine waits; a late completion finds the channel closed.
#pragma once

#include <memory>

#include "desktop/notifications/platform.hpp"

namespace desktop::notifications_linux {

std::shared_ptr<notifications::Platform> make_platform();

}  // namespace desktop::notifications_linux
