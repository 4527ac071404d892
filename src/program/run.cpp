// run(): kept apart from the rest of start-up because it chooses the platform backend: the macOS
// backend in a build for macOS, the GTK backend everywhere else.
#include <pthread.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#if defined(__APPLE__)
#include <shell/macos/backend.hpp>
#else
#include <shell/gtk/backend.hpp>
#endif
#include <shell/platform/folders.hpp>
#include <vornix/build_settings.hpp>

#include "desktop/notifications/notifications.hpp"
#include "desktop/notifications_shell/platform.hpp"
#include "program/app.hpp"
#include "program/commands.hpp"
#include "program/context.hpp"
#include "program/deep_links.hpp"

namespace program {
namespace {

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<std::expected<shell::Context, std::string>> result;
};

void* build_context_thread(void* raw) noexcept {
  auto* job = static_cast<ContextJob*>(raw);
  try {
    job->result = build_context();
  } catch (...) {
    job->result = std::unexpected(std::string("out of memory"));
  }
  return nullptr;
}

// Builds the context on a named thread with an 8 MiB stack; the caller waits for it.
// Nullopt: the thread could not be created.
std::optional<std::expected<shell::Context, std::string>> build_context_on_big_stack() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::nullopt;
  ContextJob job;
  pthread_t thread;
  const bool created = pthread_attr_setstacksize(&attr, context_stack_bytes) == 0 &&
                       pthread_create(&thread, &attr, build_context_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!created) return std::nullopt;
  pthread_setname_np(thread, "hub-context");
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

std::shared_ptr<shell::Backend> platform_backend() {
#if defined(__APPLE__)
  return shell::macos::make_backend();
#else
  return shell::gtk::make_backend(
      {.test_hosts = {std::string(build::hub_host), std::string(build::service_domain),
                      "other.vornix.test", "elsewhere.test"}});
#endif
}

}  // namespace

int run(std::vector<std::string> args) {
  // Everything the app keeps lives in the user's folders: without them it would write its data,
  // log and sockets somewhere else, or fail half-way. Before anything is written.
  if (auto folders = shell::platform::check_user_folders(); !folders) {
    std::fprintf(stderr, "cannot start: %s\n", folders.error().c_str());
    return 1;
  }
  const auto notifications = std::make_shared<const desktop::notifications::Notifications>(
      desktop::notifications_shell::make_platform(), handle_deep_links);
  shell::Builder builder = assemble(
      std::move(args),
      Handlers{.commands = command_handler(notifications),
               .notification_setup =
                   [notifications](const shell::App& app) { return notifications->setup(app); },
               .deep_links = handle_deep_links,
               .page_notifications = desktop::notifications::page_service(notifications)});

  auto context = build_context_on_big_stack();
  if (!context) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return 101;
  }
  if (!*context) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 context->error().c_str());
    return 101;
  }

  auto status = builder.run(std::move(**context), platform_backend());
  if (!status) {
    std::fprintf(stderr, "error while running Larkmoor Hub desktop app: %s\n",
                 status.error().c_str());
    return 101;
  }
  return *status;
}

}  // namespace program
