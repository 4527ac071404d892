// Start-up: the builder with its services in order, the setup step, and run().
//
// Threads: everything here runs on the main thread except the context construction, which
// run() performs on a dedicated thread while the main thread waits for it.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <shell/builder.hpp>
#include <url/url.hpp>

namespace program {

// handle_deep_links: given the application and the links, parsed where they entered (start-up
// links, or links delivered while running). Main thread.
using DeepLinkHandler = std::function<void(const shell::App&, const std::vector<url::Url>&)>;
// A step of the setup that can fail start-up.
using SetupPart = std::function<std::expected<void, std::string>(const shell::App&)>;

// The handlers the start-up wires in. An empty member leaves its place in the order unused.
struct Handlers {
  shell::InvokeHandler commands;  // the command handler
  SetupPart notification_setup;   // setup step 2
  DeepLinkHandler deep_links;     // setup steps 6 and 7
  // The 7th service, the pages' notification service.
  std::optional<shell::Plugin> page_notifications;
};

// The builder with the command handler, the services in their order, the page-load handler and
// the setup step. `args` are the process arguments after the program name.
shell::Builder assemble(std::vector<std::string> args, Handlers handlers);

// The setup step, in order: "event=app_start version=…", the notification set-up, the
// ConnectionState and the first watchdog, the tray with its menu and the main-window handler,
// the record of pending sign-in hand-offs, the start-up deep links and the subscription to
// later ones.
std::expected<void, std::string> setup(const shell::App& app, const Handlers& handlers);

// The program: checks the user's folders (status 1 with a message on standard error when HOME is
// unset or a folder is not one), builds the context on a thread with an 8 MiB stack, runs the
// shell, and returns the process's exit status (101 when the context or the shell cannot be
// built).
int run(std::vector<std::string> args);

}  // namespace program
