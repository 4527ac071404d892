// The notifications feature: the hub page's three commands (send, permission, clear), the
// pages' "notification" service, and the click path, over a Platform.
//
// Threads: the command functions run where the shell runs the command handler (the main
// thread), after the caller passed the command's gate. send and permission continue as tasks on
// the application's async runtime and answer through the responder from there; clear answers
// before it returns. setup() on the main thread once the application exists.
// Ownership: the program owns the feature (shared with the handlers it registers); arguments are
// moved into the tasks and nothing is kept after the answer.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <shell/builder.hpp>
#include <shell/handles.hpp>
#include <shell/invoke.hpp>
#include <url/url.hpp>

#include "desktop/notifications/platform.hpp"

namespace desktop::notifications {

// The page's request before anything is handed to the platform: "invalid target" when the target
// does not parse as a URL, "invalid notification" when it is no valid activity link, the title
// is empty or over 240 bytes, the body is over 1000 bytes, or either holds a C0 or C1 control
// character (U+0000-U+001F, U+007F-U+009F) or is not UTF-8. Any thread.
std::expected<void, std::string> check_request(std::string_view target, std::string_view title,
                                               std::string_view body);

// The title and body part of check_request: "invalid notification" or success. Any thread.
std::expected<void, std::string> check_text(std::string_view title, std::string_view body);

// Where a clicked activity link goes (the deep-link dispatcher). Any thread.
using OpenLinks = std::function<void(const shell::App& app, const std::vector<url::Url>& links)>;

class Notifications {
public:
  // `limit` bounds every wait on the platform (send and permission).
  Notifications(std::shared_ptr<Platform> platform, OpenLinks open,
                shell::Duration limit = wait_limit);

  // Connects the platform's click path: a click on a notification whose identifier is a valid
  // activity link goes to `open` exactly as a link from the operating system would; anything
  // else is ignored. Later calls for the same application change nothing. Never fails.
  std::expected<void, std::string> setup(const shell::App& app) const;

  // check_request, then delivery; the answer is null or the failure message.
  void send(shell::Invoke& call, std::string target, std::string title, std::string body) const;

  // Hands a checked notification to the platform in a task on the application's runtime and
  // answers `responder` with null or the failure message. An empty `target` is a notification
  // without identity or click path (a page's).
  void deliver(const shell::App& app, std::string target, std::string title, std::string body,
               shell::Responder responder) const;

  // The answer is "granted", "denied" or "prompt" (a request left open is "denied").
  void permission(shell::Invoke& call, bool request) const;

  // Every notification of the application still shown is closed; the answer is null.
  void clear(shell::Invoke& call) const;

  Platform& platform() const noexcept { return *platform_; }
  shell::Duration limit() const noexcept { return limit_; }

private:
  std::shared_ptr<Platform> platform_;
  OpenLinks open_;
  shell::Duration limit_;
};

// The pages' "notification" service, behind the page's standard Notification interface:
// "notify" ({"options": {"title": string, "body": string}}) → null;
// "request_permission" → "granted" or "denied";
// "is_permission_granted" → true, false, or null while undecided;
// "permission_state" and "check_permissions" → "granted", "denied" or "prompt".
// The other commands of the service's set answer "not supported on this platform"; unknown
// names are left to the shell. Title and body follow check_text; a page's notification has no
// identity and no click path. At start it asks the backend to add the page-side replacement of
// Notification to every page. The plug-in keeps `notifications`.
shell::Plugin page_service(std::shared_ptr<const Notifications> notifications);

}  // namespace desktop::notifications
