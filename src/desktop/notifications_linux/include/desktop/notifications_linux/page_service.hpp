// The notification service of the pages: the plug-in "notification" behind the page's standard
// Notification interface, served through the same platform layer as the program's own
// notifications but without an identity and without a click path.
//
// Threads: the shell calls the plug-in on the main thread; the commands continue as tasks on the
// async runtime and answer from there. Ownership: the caller owns the returned Plugin value.
#pragma once

#include <shell/builder.hpp>

namespace desktop::notifications::platform {

// "notify" ({"options": {"title": string, "body": string}}) → null;
// "request_permission" → "granted" or "denied";
// "is_permission_granted" → true, false, or null while undecided;
// "permission_state" and "check_permissions" → "granted", "denied" or "prompt".
// The other commands of the service's set answer "not supported on this platform"; unknown
// names are left to the shell. Title and body follow the limits of check_text. At start it asks the
// backend to add the page-side replacement of Notification to every page.
shell::Plugin page_service();

}  // namespace desktop::notifications::platform
