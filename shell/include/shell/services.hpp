// The shell's built-in services, as plug-ins to register with Builder::plugin in the program's
// order. Each returns a fresh Plugin value (any thread); the shell owns it once registered.
#pragma once

#include <shell/builder.hpp>

namespace shell {

// "process": lets the page end ("exit", {"code": int}) or restart ("restart") the application.
Plugin process_service();

struct OpenerOptions {
  // Links that ask for a new window (target "_blank", Ctrl or Shift held) are handed to the
  // opener instead of navigating.
  bool open_links_externally = false;
};
// "opener": "open_url" ({"url": string}) for the page; App::open_url for the program.
Plugin opener_service(OpenerOptions options = {});

// Managed state that the opener registers when it opens links externally; the backend then adds
// its link script to every page it creates afterwards.
struct OpenerLinkScript {};

// "deep-link": reads {"desktop": {"schemes": [...]}} from its plug-in settings; start-up links
// are the process arguments with one of those schemes.
Plugin deep_link_service();

// Managed state that a notification service registers to have the backend add its page-side
// replacement of the page's Notification interface to every page it creates afterwards.
struct NotificationPageScript {};

}  // namespace shell
