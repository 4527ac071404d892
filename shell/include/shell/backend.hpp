// The platform backend: the event loop plus the small services a toolkit offers, and what the
// toolkit reports back to shell core. Implemented by shell_gtk, shell_macos and shell_fake; the
// program never sees it.
//
// Each service is an interface of its own (shell/backend/*.hpp) owned by the core module that
// keeps its state and the policy every backend shares. A backend lists the services it
// implements in its base class, `BackendOf<...>`; a service it does not list is absent from its
// registry, and the module answers requests for it with ErrorCode::unsupported.
//
// Threads: BackendHost members are called by the backend on the main thread, except where noted.
#pragma once

#include <typeinfo>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <url/url.hpp>

#include <shell/assets.hpp>
#include <shell/backend/event_loop.hpp>
#include <shell/backend/media.hpp>
#include <shell/backend/notifier.hpp>
#include <shell/backend/trays.hpp>
#include <shell/backend/url_opener.hpp>
#include <shell/backend/window_controls.hpp>
#include <shell/backend/windows.hpp>
#include <shell/builder.hpp>
#include <shell/context.hpp>
#include <shell/error.hpp>
#include <shell/events.hpp>
#include <shell/handles.hpp>
#include <shell/invoke.hpp>
#include <shell/notifications.hpp>

namespace shell {

// The answer to one bridge message, given once on any thread: the reply for the page (JSON
// text), or, for a message that is not a well-formed call, the reason, which goes to the
// bridge's own side and never to the page.
using IpcReply = std::function<void(std::expected<std::string, std::string>)>;

// What shell core offers the backend.
class BackendHost {
public:
  virtual ~BackendHost() = default;
  virtual const Context& context() const = 0;
  virtual App app() const = 0;
  // Plug-in navigation hooks; false cancels. See NavigationHook for when each frame is asked.
  virtual bool on_navigation(std::string_view label, const url::Url& target,
                             const NavigationInfo& info) = 0;
  virtual void on_page_load(std::string_view label, PageLoadPhase phase) = 0;
  // The top-level document at `target` failed to load for a transport reason.
  virtual void on_load_failed(std::string_view label, const url::Url& target,
                              LoadFailure failure) = 0;
  // Whether a person's download from the top-level document `page` may be saved.
  virtual bool allows_download(std::string_view label, const url::Url& page) = 0;
  virtual void on_window_event(std::string_view label, const WindowEvent& event) = 0;
  virtual void on_menu_event(std::string_view tray_id, const MenuEvent& event) = 0;
  // A bridge message `text` from the top frame of `label`. `frame_origin` is the calling frame's
  // origin as the platform reports it; nullopt where the platform leaves that to the bridge,
  // whose privileged side reports its frame's location in the message ("frameUrl"). Shell core
  // decodes the message, answers a frame not on the committed document's origin with "the
  // calling page is not the loaded page", then passes the permission check and dispatches.
  virtual void on_ipc_message(std::string_view label, std::optional<std::string_view> frame_origin,
                              std::string_view text, IpcReply reply) = 0;
  virtual void on_notification_activated(const std::string& tag) = 0;
  // The platform hands the application a URL to open (macOS: an "open URL" Apple event, launch
  // links among them). The deep-link service keeps only its configured schemes.
  virtual void on_url_event(std::string_view url) = 0;
  // The page in `label` asks for `kinds`. The engine does not say which frame asks: its
  // Permissions Policy has already refused frames the page did not delegate them to.
  // `respond(allowed)` runs exactly once on the main thread, at once or after a person's answer.
  virtual void on_media_request(std::string_view label, MediaKinds kinds,
                                std::function<void(bool allowed)> respond) = 0;
  // The person answered the prompt of `label` (MediaPrompts::show_media_prompt).
  virtual void on_media_prompt_answer(std::string_view label, MediaPromptAnswer answer) = 0;
  // The document that asked is gone (another one committed, its web process ended): the requests
  // of `label` still waiting are refused and its prompt is taken away.
  virtual void on_media_requests_withdrawn(std::string_view label) = 0;
  // The standard menu's item that forgets the remembered camera, microphone and screen answers.
  virtual void forget_media_choices() = 0;
  // The web content process of `label` ended without shell core asking for it (an end the
  // backend made through WindowService::webview_end_web_process is not reported). Shell core
  // reloads the page or leaves it to the program's handler (see WebProcessEndedHandler).
  virtual void on_web_process_ended(std::string_view label, WebProcessEnd reason) = 0;
  // Whether the web content process of `label` answers the engine, each time that changes.
  // Shell core ends a process that stays unresponsive (see Builder::web_process_hang_limit).
  virtual void on_web_process_responsive(std::string_view label, bool responsive) = 0;
  // Any thread. The scripts the registered plug-ins add to every page the backend creates, in
  // registration order (see PageScript).
  virtual const std::vector<PageScript>& page_scripts() const = 0;
  // Any thread. The asset at `target`, which must be on the context's asset origin.
  virtual std::expected<AssetResponse, std::string> serve_asset(const url::Url& target) const = 0;
  // The standard application menu's quit item.
  virtual void request_exit(int status) = 0;
  // The session asks the application to end ("SIGTERM", "SIGINT", "SIGHUP"): it ends with
  // status 0 as through the standard menu's quit item, after the program's QuitSignalHandler.
  virtual void on_quit_signal(std::string_view signal) = 0;
  // What is kept of window `label` between runs is now `state` (its size, maximised, zoom).
  virtual void on_window_kept(std::string_view label, const KeptWindow& state) = 0;
  // A person asked to load the page of `label` again (Ctrl+R, F5): the program's ReloadHandler
  // decides, else the web view reloads.
  virtual void on_reload_requested(std::string_view label) = 0;
};

// The services one backend offers, by interface.
class ServiceRegistry {
public:
  template <class Service>
  void add(Service& service) {
    services_[std::type_index(typeid(Service))] = &service;
  }
  // Null when the backend does not offer it.
  template <class Service>
  Service* find() const {
    auto it = services_.find(std::type_index(typeid(Service)));
    return it == services_.end() ? nullptr : static_cast<Service*>(it->second);
  }

private:
  std::unordered_map<std::type_index, void*> services_;
};

class Backend : public EventLoop {
public:
  // The services this backend implements; asked once, at launch.
  virtual ServiceRegistry services() = 0;
};

// A backend's base: the event loop and exactly the services listed.
template <class... Services>
class BackendOf : public Backend, public Services... {
public:
  ServiceRegistry services() final {
    ServiceRegistry registry;
    (registry.add<Services>(static_cast<Services&>(*this)), ...);
    return registry;
  }
};

}  // namespace shell
