/*
 * Offers the updater to pages as the commands check, download, download_and_install and install.
 * The plugin's init turns settings and options into one State, which the handlers and their
 * threads share. A handler checks its arguments on the calling thread, then leaves the slow work
 * to a detached thread that answers through a copied Responder. Updates and downloaded packages
 * live in the application's resource table; the page receives their ids and passes them back in
 * later calls.
 */
#include "shell/updater/plugin.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <shell/platform/folders.hpp>
#include <shell/resources.hpp>

namespace shell::updater {
namespace {

using json = nlohmann::json;

// Longest channel name a page may pass as "onEvent".
constexpr std::size_t max_channel_bytes = 256;

// Shared by the plugin's closures and each running task through a shared_ptr, so it lasts until
// the last task ends. init fills it; the handlers' tasks afterwards only read it, apart from
// locking the mutex.
struct State {
  UpdaterConfig config;
  // Starts as an error, so an installation attempted before init reports that instead of running
  // with empty options.
  std::expected<InstallOptions, std::string> install = std::unexpected(std::string("not initialised"));
  std::function<std::expected<std::filesystem::path, std::string>()>
      download_directory;                    // asked at each download
  std::optional<std::string> default_proxy;  // test hook only
  // One installation at a time from this process; the core's flock covers other processes.
  std::mutex install_mutex;
};

// Answers the call with `message`; true: the call is handled.
bool rejected(const Invoke& call, std::string message) {
  call.responder.reject(std::move(message));
  return true;
}

// "headers" and "timeout": what every request command takes from the page.
std::expected<RequestOptions, std::string> request_options(const Invoke& call, const State& state) {
  // Absent arguments leave the defaults in place. The first bad one ends the parsing, and the
  // caller rejects the call with its message.
  RequestOptions options;
  if (const json* headers = call.optional_arg("headers")) {
    constexpr std::string_view shape = "expected a list of [name, value] pairs of strings";
    if (!headers->is_array()) return std::unexpected(call.arg_error("headers", shape));
    for (const auto& pair : *headers) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return std::unexpected(call.arg_error("headers", shape));
      // get_ref throws on a value of another type, so the string checks above must come first. The
      // references point into the call's arguments and are copied into the options below.
      const auto& name = pair[0].get_ref<const std::string&>();
      const auto& value = pair[1].get_ref<const std::string&>();
      // Checked here, so that the page learns which pair is wrong before any request.
      if (!valid_header(name, ""))
        return std::unexpected(call.arg_error("headers", "a header name must be an HTTP token"));
      // The name has already passed with an empty value, so a failure here is due to the value.
      // The message names the header but does not repeat its value.
      if (!valid_header(name, value))
        return std::unexpected(call.arg_error(
            "headers", "the value of `" + name + "` is not a valid HTTP field value"));
      options.headers.emplace_back(name, value);
    }
  }
  if (const json* timeout = call.optional_arg("timeout")) {
    // A non-negative integer may be stored as signed or unsigned, and both are accepted; negative
    // numbers and fractions are not. Values above 0x7fffffff are cut to that many milliseconds,
    // nearly 25 days.
    if (!timeout->is_number_unsigned() && !(timeout->is_number_integer() && timeout->get<std::int64_t>() >= 0))
      return std::unexpected(call.arg_error("timeout", "expected a number of milliseconds"));
    // Zero is no timeout of the page's: the stall limit still holds.
    if (const auto ms = timeout->get<std::uint64_t>(); ms > 0)
      options.timeout = std::chrono::milliseconds(ms > 0x7fffffffu ? 0x7fffffffu : ms);
  }
  // Only a starting value: handle_check replaces it when the page names a proxy of its own.
  options.proxy = state.default_proxy;
  return options;
}

// Off unless the page asks for it.
std::expected<bool, std::string> restart_after_install(const Invoke& call) {
  auto restart = call.optional_bool("restartAfterInstall");
  if (!restart) return std::unexpected(std::move(restart.error()));
  return restart->value_or(false);
}

// The page's channel for download events; absent: the events are not sent.
std::expected<std::optional<std::string>, std::string> event_channel(const Invoke& call) {
  auto channel = call.optional_string("onEvent");
  if (!channel) return channel;
  // An absent channel is fine, but an empty name is an error. The limit counts bytes, not
  // characters.
  if (*channel && ((*channel)->empty() || (*channel)->size() > max_channel_bytes))
    return std::unexpected(call.arg_error("onEvent", "expected a channel name"));
  return channel;
}

// Posts each download event to the calling document's channel, in order. A document that has
// replaced the caller's in the view gets none of them.
DownloadEventCallback event_sender(const Invoke& call, std::optional<std::string> channel) {
  // Without a channel the returned callback is empty. Calling an empty std::function throws, so it
  // has to be tested before use.
  if (!channel) return {};
  // Everything is captured by value, because the callback runs on the task's thread after the
  // handler has returned and `call` may be gone.
  return [view = call.webview, document = call.document,
          channel = std::move(*channel)](const DownloadEvent& event) {
    // The payload is built right away, since `event` is only borrowed for this call while the emit
    // runs later on the main thread. Failures to post are ignored, so a closed view does not stop
    // a download.
    json payload = to_json(event);
    (void)view.run_on_main_thread([view, document, channel, payload = std::move(payload)] {
      (void)view.emit(document, channel, payload);
    });
  };
}

// Runs `work` on a thread of its own: updates take minutes and must not occupy the shared
// runtime. The thread holds no App: it reaches the application through `weak` only.
bool start_task(std::function<void()> work) {
  // std::thread throws when the system cannot start another thread; callers turn the false into a
  // rejection. An exception that escapes `work` itself would end the process, so tasks report
  // failures through their Responder. Held in a std::function, `work` must also be copyable, and
  // so must its captures.
  try {
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::expected<void, std::string> install_locked(State& state, const Update& update,
                                                const DownloadedPackage& package) {
  if (!state.install) return std::unexpected(state.install.error());
  // Held for the whole installation: a second one in this process waits for its turn instead of
  // failing.
  std::lock_guard guard(state.install_mutex);
  return install(state.config, update, package, *state.install);
}

void request_restart(const std::weak_ptr<detail::AppState>& weak) {
  // Does nothing when the application has already gone.
  if (const App app(weak.lock()); app) app.restart();
}

// Answers with null when there is no update, or with the update's JSON including its resource id.
// Bad arguments are rejected before a thread is started, and the result is true in either case,
// since the call has been answered or will be.
bool handle_check(Invoke& call, const std::shared_ptr<State>& state) {
  auto request = request_options(call, *state);
  if (!request) return rejected(call, request.error());
  auto proxy = call.optional_string("proxy");
  if (!proxy) return rejected(call, proxy.error());
  // Never repeated in the answer: the URL's user information may hold a password.
  if (*proxy && !valid_proxy(**proxy))
    return rejected(call, call.arg_error("proxy",
                                    "expected an http://, https:// or socks5:// URL with a host "
                                    "and a port"));
  auto target = call.optional_string("target");
  if (!target) return rejected(call, target.error());
  CheckOptions options{.request = std::move(*request), .target = std::move(*target)};
  // The page's proxy takes the place of the default set by request_options; without one the
  // default stays.
  if (*proxy) options.request.proxy = std::move(*proxy);

  // The task may outlive `call`, so it gets copies of what it needs. A weak reference to the
  // application keeps a slow request from holding the application open.
  std::weak_ptr<detail::AppState> weak = call.app.weak();
  Responder responder = call.responder;
  if (!start_task([state, weak, responder, options = std::move(options)] {
        auto found = check(state->config, options);
        // Two levels of result: the outer one is a failed check, the inner one is empty when no
        // newer version is offered.
        if (!found) return (void)responder.reject(found.error());
        if (!*found) return (void)responder.resolve(nullptr);
        // The application is locked only once the request is over, and just long enough to
        // register the update. Without it there is no resource table to hold the result.
        const App app(weak.lock());
        if (!app) return (void)responder.reject("the application is ending");
        auto update = std::make_shared<Update>(std::move(**found));
        // The update goes into the table first, because its JSON has to carry the id that add
        // returns.
        const ResourceId rid = resource_table(app).add(update);
        responder.resolve(update->to_json(rid));
      })) {
    call.responder.reject("could not start the update task");
  }
  return true;
}

// Serves both download commands. With `and_install` the package is installed at once and never
// enters the resource table; otherwise the page gets its id, to pass to install as "bytesRid".
bool handle_download(Invoke& call, const std::shared_ptr<State>& state, bool and_install) {
  auto rid = call.arg_u32("rid");
  if (!rid) return rejected(call, rid.error());
  auto request = request_options(call, *state);
  if (!request) return rejected(call, request.error());
  auto channel = event_channel(call);
  if (!channel) return rejected(call, channel.error());
  bool restart = false;
  // "restartAfterInstall" is looked at only when this call installs; a plain download ignores it.
  if (and_install) {
    auto r = restart_after_install(call);
    if (!r) return rejected(call, r.error());
    restart = *r;
  }
  // The shared pointer is carried into the task, so the update stays alive even if the page closes
  // its resource during the download.
  auto update = resource_table(call.app).get<Update>(*rid);
  if (!update) return rejected(call, "resource not found");

  std::weak_ptr<detail::AppState> weak = call.app.weak();
  Responder responder = call.responder;
  DownloadEventCallback on_event = event_sender(call, std::move(*channel));
  if (!start_task([state, weak, responder, update, request = std::move(*request), on_event,
                   and_install, restart] {
        auto directory = state->download_directory();
        if (!directory) return (void)responder.reject(directory.error());
        auto package = download(state->config, *update, request, on_event, *directory);
        if (!package) return (void)responder.reject(package.error());
        if (and_install) {
          // A failed installation is answered and ends the task here, so a restart is only ever
          // requested after a successful one.
          if (auto done = install_locked(*state, *update, *package); !done)
            return (void)responder.reject(done.error());
          // Answers before asking for the restart, which would otherwise take away the page that
          // is waiting.
          responder.resolve(nullptr);
          if (restart) request_restart(weak);
          return;
        }
        const App app(weak.lock());
        if (!app) return (void)responder.reject("the application is ending");
        responder.resolve(resource_table(app).add(std::make_shared<DownloadedPackage>(std::move(*package))));
      })) {
    call.responder.reject("could not start the update task");
  }
  return true;
}

// Installs a package downloaded earlier. It needs both ids: that of the update from check and that
// of the package from download.
bool handle_install(Invoke& call, const std::shared_ptr<State>& state) {
  auto update_rid = call.arg_u32("updateRid");
  if (!update_rid) return rejected(call, update_rid.error());
  auto bytes_rid = call.arg_u32("bytesRid");
  if (!bytes_rid) return rejected(call, bytes_rid.error());
  auto restart = restart_after_install(call);
  if (!restart) return rejected(call, restart.error());
  // This reference is used on the calling thread only. The task reaches the table again through
  // the weak reference, because the application may end while the installation runs.
  auto& table = resource_table(call.app);
  auto update = table.get<Update>(*update_rid);
  auto package = table.get<DownloadedPackage>(*bytes_rid);
  if (!update || !package) return rejected(call, "resource not found");

  std::weak_ptr<detail::AppState> weak = call.app.weak();
  Responder responder = call.responder;
  const ResourceId consumed = *bytes_rid;
  if (!start_task([state, weak, responder, update, package, consumed, restart = *restart] {
        auto done = install_locked(*state, *update, *package);
        // The package is consumed whether or not it installed: a failed one is not tried again.
        if (const App app(weak.lock()); app) resource_table(app).close(consumed);
        if (!done) return (void)responder.reject(done.error());
        responder.resolve(nullptr);
        if (restart) request_restart(weak);
      })) {
    call.responder.reject("could not start the update task");
  }
  return true;
}

}  // namespace

std::expected<UpdaterConfig, std::string> config_from_settings(const json* settings, const Version& current_version) {
  // Missing settings and settings of another type are treated alike: both stop the plugin's init
  // with this error.
  if (settings == nullptr || !settings->is_object()) return std::unexpected("the updater has no settings");
  UpdaterConfig config;
  auto endpoints = settings->find("endpoints");
  if (endpoints == settings->end() || !endpoints->is_array() || endpoints->empty())
    return std::unexpected("the updater's `endpoints` is not a list of URLs");
  // Only the type of each entry is checked here, not whether it is a usable URL. One entry that is
  // not a string refuses the whole list.
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return std::unexpected("the updater's `endpoints` is not a list of URLs");
    config.endpoints.push_back(e.get<std::string>());
  }
  auto pubkey = settings->find("pubkey");
  // An empty key counts as unset. Whether the text is a real public key is not examined here.
  if (pubkey == settings->end() || !pubkey->is_string() || pubkey->get_ref<const std::string&>().empty())
    return std::unexpected("the updater's `pubkey` is not set");
  config.pubkey = pubkey->get<std::string>();
  config.current_version = current_version;
  return config;
}

Plugin plugin(PluginOptions options) {
  // Both closures below hold this same object, which is how the handlers see what init has
  // configured.
  auto state = std::make_shared<State>();
  Plugin plugin;
  plugin.name = "updater";
  plugin.init = [state, options = std::move(options)](App& app, const json* settings)
      -> std::expected<InitOutcome, std::string> {
    // The order matters: settings come first, then the limits and identity, then the test hooks,
    // and adjust_config last, so that it sees the finished configuration and can override any of
    // it.
    auto config = config_from_settings(settings, app.context().package.version);
    if (!config) return std::unexpected(config.error());
    state->config = std::move(*config);
    state->config.client.max_package_bytes = options.limits.max_package_bytes;
    state->config.client.stall_timeout = options.limits.stall_timeout;
    const Identity& identity = app.context().identity;
    state->config.package_kind = identity.package_kind;
    state->config.bundle_type = current_package_kind(identity.package_kind);
    state->config.user_agent_name = identity.updater_user_agent;
    // Outside a template the discarded branch is still type-checked, so this block must compile in
    // release builds too.
    if constexpr (SHELL_TEST_HOOKS != 0) {
      // Test builds trust a per-run key, authority and proxy; release builds never read these.
      auto variable = [&](const char* name) {
        const char* value = std::getenv((identity.environment_prefix + name).c_str());
        // An empty variable counts as unset, so it cannot blank the configured key.
        return value != nullptr && *value ? value : nullptr;
      };
      if (const char* key = variable("TEST_UPDATE_PUBKEY")) state->config.pubkey = key;
      if (const char* ca = variable("TEST_CA")) state->config.client.ca_file = ca;
      if (const char* proxy = variable("TEST_PROXY")) state->default_proxy = proxy;
    }
    if (options.adjust_config) options.adjust_config(state->config);
    // An error here does not fail init. It is kept in the State and reported when an installation
    // is attempted, so check and download still work.
    state->install = options.install_options ? options.install_options()
                                             : current_install_options(identity.helper_file_name);
    // The helper's polkit action (packaging/<identifier>.update.policy).
    if (state->install && state->install->authorization.empty())
      state->install->authorization = app.context().identifier + ".update";
    // An installation in place locks a file in the user's private runtime folder, which no other
    // user can open; without one, the file beside the application folder serves.
    if (state->install && state->install->target.lock_file.empty()) {
      // For the identifier "com.example.app" the file is named "com.example.app.update.lock". A
      // lock file already chosen by the install options is left alone.
      const std::string& identifier = app.context().identifier;
      if (auto folder = platform::runtime_folder(identifier))
        state->install->target.lock_file = *folder / (identifier + ".update.lock");
    }
    // The fallback captures a copy of the identifier, because it is called at each download, long
    // after the `app` reference of this call has ended.
    state->download_directory = options.download_directory
                                    ? options.download_directory
                                    : [identifier = app.context().identifier] {
                                        return default_download_directory(identifier);
                                      };
    return InitOutcome::proceed();
  };
  plugin.on_invoke = [state](Invoke& call) {
    if (call.command == "check") return handle_check(call, state);
    if (call.command == "download") return handle_download(call, state, false);
    if (call.command == "download_and_install") return handle_download(call, state, true);
    if (call.command == "install") return handle_install(call, state);
    // False tells the caller that the command is not one of this plugin's; nothing has been
    // answered.
    return false;
  };
  return plugin;
}

}  // namespace shell::updater
