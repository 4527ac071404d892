/*
 * Builds a plug-in that adds a script to pages and answers their notification commands. Each call
 * goes to handle, which rejects it, hands its text to the shared Notifications object, or starts
 * permission_task to answer later through a copied responder. For a command name it does not know,
 * handle returns false and leaves the call unanswered.
 */
#include "desktop/notifications/notifications.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>
#include <shell/runtime.hpp>
#include <shell/services.hpp>

namespace desktop::notifications {
namespace js {
extern const char notification[];  // notification.js, embedded at build time
}  // namespace js
namespace {

// The rest of the service's command set: known, granted, and not offered here.
constexpr std::array unsupported = {
    std::string_view("batch"),
    std::string_view("cancel"),
    std::string_view("create_channel"),
    std::string_view("delete_channel"),
    std::string_view("get_active"),
    std::string_view("get_pending"),
    std::string_view("list_channels"),
    std::string_view("register_action_types"),
    std::string_view("register_listener"),
    std::string_view("remove_active"),
    std::string_view("show"),
};

enum class Shape { answer, granted_flag };

// Waits for the platform's answer and converts it to the reply shape the command expects. For
// Shape::granted_flag, granted becomes true, denied false and prompt null; for Shape::answer the
// state goes out as text. The parameters are taken by value because the coroutine can outlive the
// call that spawned it.
asio::awaitable<void> permission_task(std::shared_ptr<const Notifications> notifications,
                                      shell::App app, bool request, Shape shape,
                                      shell::Responder responder) {
  auto answer = co_await notifications->platform().permission(std::move(app), request,
                                                              notifications->limit());
  if (!answer) {
    responder.reject(answer.error());
  } else if (shape == Shape::answer) {
    responder.resolve(std::string(to_string(*answer)));
  } else if (*answer == Permission::granted) {
    responder.resolve(true);
  } else if (*answer == Permission::denied) {
    responder.resolve(false);
  } else {
    responder.resolve(nullptr);
  }
}

// A missing key and a value that is not a string both give an empty string, so check_text decides
// what happens to absent text.
std::string text_option(const nlohmann::json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns true because a rejected call has been answered and must not be passed on.
bool rejected(shell::Invoke& call, std::string message) {
  call.responder.reject(std::move(message));
  return true;
}

bool handle(const std::shared_ptr<const Notifications>& notifications, shell::Invoke& call) {
  const std::string& name = call.command;
  if (name == "notify") {
    auto options = call.arg_json("options");
    if (!options) return rejected(call, options.error());
    if (!options->is_object()) {
      return rejected(call, "invalid argument `options` of command `notify`");
    }
    std::string title = text_option(*options, "title");
    std::string body = text_option(*options, "body");
    if (auto valid = check_text(title, body); !valid) {
      return rejected(call, valid.error());
    }
    // A page's notification has no identity and no click path: no target.
    notifications->deliver(call.app, std::string(), std::move(title), std::move(body),
                           call.responder);
    return true;
  }
  if (name == "request_permission" || name == "is_permission_granted" ||
      name == "permission_state" || name == "check_permissions") {
    // Only request_permission passes request as true; the other three names just query the current
    // state.
    const bool request = name == "request_permission";
    const Shape shape = name == "is_permission_granted" ? Shape::granted_flag : Shape::answer;
    (void)call.app.runtime().spawn(
        permission_task(notifications, call.app, request, shape, call.responder));
    return true;
  }
  // These names get a definite refusal, while a name outside the list falls through to false.
  for (std::string_view known : unsupported) {
    if (name == known) return rejected(call, "not supported on this platform");
  }
  return false;
}

}  // namespace

shell::Plugin page_service(std::shared_ptr<const Notifications> notifications) {
  shell::Plugin plugin;
  plugin.name = "notification";
  plugin.page_scripts.push_back({shell::PageScript::World::page, js::notification});
  plugin.on_invoke = [notifications = std::move(notifications)](shell::Invoke& call) {
    return handle(notifications, call);
  };
  return plugin;
}

}  // namespace desktop::notifications
