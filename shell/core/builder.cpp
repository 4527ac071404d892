/*
 * Takes an application from its settings to its exit status. Builder gathers handlers and options
 * in Parts; run passes them to launch, which moves them into a shared AppState and initialises the
 * backend and then the plugins. The backend's loop calls start, which creates the windows before
 * it runs the setup step. Once the loop returns, finish takes everything down and may replace the
 * process with a new run of the program. If launch ends early, it does its own cleanup and neither
 * start nor finish runs.
 */
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include "text.hpp"
#include <string>

#include <shell/detail/launch.hpp>
#include <shell/platform/folders.hpp>
#include <shell/platform/process.hpp>
#include <shell/services.hpp>

#include "app_state.hpp"

namespace shell {

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

// Like most setters here, this replaces an earlier value; only plugin and on_window_event add to a
// list.
Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->invoke_handler = std::move(handler);
  return *this;
}
Builder& Builder::on_page_load(PageLoadHandler handler) {
  parts_->page_load = std::move(handler);
  return *this;
}
Builder& Builder::on_load_failed(LoadFailedHandler handler) {
  parts_->load_failed = std::move(handler);
  return *this;
}
Builder& Builder::on_web_process_ended(WebProcessEndedHandler handler) {
  parts_->web_process_ended = std::move(handler);
  return *this;
}
Builder& Builder::web_process_hang_limit(std::chrono::milliseconds limit) {
  parts_->hang_limit = limit;
  return *this;
}
Builder& Builder::web_process_probe_interval(std::chrono::milliseconds interval) {
  parts_->probe_interval = interval;
  return *this;
}
Builder& Builder::download_policy(DownloadPolicy policy) {
  parts_->download_policy = std::move(policy);
  return *this;
}
Builder& Builder::media_policy(MediaPolicy policy) {
  parts_->media_policy = std::move(policy);
  return *this;
}
Builder& Builder::setup(SetupStep step) {
  parts_->setup = std::move(step);
  return *this;
}
Builder& Builder::on_quit_signal(QuitSignalHandler handler) {
  parts_->quit_signal = std::move(handler);
  return *this;
}
Builder& Builder::on_reload_request(ReloadHandler handler) {
  parts_->reload = std::move(handler);
  return *this;
}
Builder& Builder::keep_window_settings() {
  parts_->keep_window_settings = true;
  return *this;
}
// The order of these calls matters: launch initialises plugins in this order, and on_exit runs in
// the reverse order.
Builder& Builder::plugin(Plugin plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::permission_check(PermissionCheck check) {
  parts_->permission_check = std::move(check);
  return *this;
}
// Empty handlers are dropped here, so the list holds only callable ones.
Builder& Builder::on_window_event(WindowEventHandler handler) {
  if (handler) parts_->window_event_handlers.push_back(std::move(handler));
  return *this;
}
Builder& Builder::args(std::vector<std::string> args) {
  parts_->args = std::move(args);
  return *this;
}

std::expected<int, std::string> Builder::run(Context context, std::shared_ptr<Backend> backend) {
  auto launched = detail::launch(*this, std::move(context), std::move(backend));
  if (!launched) return std::unexpected(launched.error());
  // A plugin asked to end during its init. launch has already unwound, so calling finish here
  // would run the on_exit hooks twice.
  if (launched->ended_with) return *launched->ended_with;
  App app = launched->app;
  auto& state = *app.internal_state();
  state.backend->run_loop([app] { detail::start(app); });
  return detail::finish(app);
}

namespace detail {

// Leaves either a fully initialised app or one already unwound. The backend is initialised before
// the plugins, since their init receives the app that rests on it.
std::expected<Launched, std::string> launch(Builder& builder, Context context,
                                            std::shared_ptr<Backend> backend) {
  if (!backend) return std::unexpected("no platform backend");
  auto state = std::make_shared<AppState>(std::move(context), std::move(backend),
                                          std::move(builder.parts()));
  // A moved-from Parts has no dependable content; a fresh one puts the builder back to its
  // defaults.
  builder.parts() = Builder::Parts{};
  state->executable = platform::executable_path().string();
  // No plugin has been initialised yet, so there are no on_exit hooks to run on this path.
  if (auto r = state->backend->init(*state); !r) {
    state->loop_gone = true;
    state->runtime.stop();
    return std::unexpected(r.error());
  }
  App app(state);
  if (state->parts.keep_window_settings) {
    // Without a config folder window_settings stays null, and start and finish then skip keeping
    // window settings.
    if (auto folder = platform::config_folder(state->ctx.identifier)) {
      state->window_settings = std::make_shared<WindowSettings>(*folder / "window.json");
      state->window_settings->load();
    }
  }
  // Counts the plugins whose on_exit is due. If the third of three fails, the count is 2, and
  // unwind calls index 1 and then index 0.
  std::size_t initialised = 0;
  auto unwind = [&] {
    for (std::size_t i = initialised; i-- > 0;) {
      auto& plugin = state->parts.plugins[i];
      if (plugin.on_exit) plugin.on_exit(app);
    }
    // Here the hooks have run before the backend shuts down, while in finish they run after it. An
    // on_exit hook must therefore cope with both.
    state->loop_gone = true;
    state->backend->shutdown();
    state->runtime.stop();
    state->clear_handlers();
  };
  for (auto& plugin : state->parts.plugins) {
    if (plugin.init) {
      auto outcome = plugin.init(app, state->ctx.plugin_config(plugin.name));
      // The failing plugin is not yet counted, so its own on_exit is not called.
      if (!outcome) {
        std::string message = text::cat("plugin ", plugin.name, ": ", outcome.error());
        unwind();
        return std::unexpected(std::move(message));
      }
      if (outcome->exit_status) {
        // This init succeeded, so the plugin is counted before unwinding and its on_exit runs too.
        ++initialised;
        const int status = *outcome->exit_status;
        unwind();
        return Launched{app, status};
      }
    }
    // A plugin without init is counted as well, so its on_exit still runs.
    ++initialised;
  }
  return Launched{app, std::nullopt};
}

// Runs inside the backend's loop. The first window that fails ends the work: later windows, the
// probing and the setup step are skipped, and exit status 101 is requested.
void start(const App& app) {
  auto& state = *app.internal_state();
  state.loop_running = true;
  auto fail = [&](const std::string& error) {
    std::fprintf(stderr, "Failed to setup app: %s\n", error.c_str());
    state.request_exit(101);
  };
  // config is a copy on purpose: kept settings change this window only, and the configured values
  // in ctx stay as they were.
  for (auto config : state.ctx.windows) {
    if (state.window_settings) {
      if (auto kept = state.window_settings->kept(config.label)) apply_kept_window(config, *kept);
    }
    auto windows = state.offered<WindowService>();
    if (auto r =
            windows ? (*windows)->create_window(config) : Result(std::unexpected(windows.error()));
        !r) {
      fail(text::cat("window `", config.label, "`: ", r.error().message));
      return;
    }
    state.windows.add(config.label);
  }
  state.probe_web_content_later();
  if (state.parts.setup) {
    App copy = app;
    if (auto r = state.parts.setup(copy); !r) fail(r.error());
  }
}

// The order counts: the loop is marked as gone before the backend shuts down, window settings are
// flushed before the plugins exit, and the runtime stops only after their on_exit hooks.
int finish(const App& app) {
  auto& state = *app.internal_state();
  state.loop_running = false;
  state.loop_gone = true;
  state.backend->shutdown();
  state.windows.clear();
  if (state.window_settings) state.window_settings->flush();
  App copy = app;
  for (auto it = state.parts.plugins.rbegin(); it != state.parts.plugins.rend(); ++it) {
    if (it->on_exit) it->on_exit(copy);
  }
  state.runtime.stop();
  const bool restart = state.restart_requested.load();
  // The deep links this launch was started with have been handled; handed to the new program
  // they would be handled again (a sign-in link would sign in once more with its token).
  const auto* links = app.try_state<DeepLinks>();
  // Copied before clear_handlers, so the restart does not depend on what that call leaves in the
  // state.
  std::vector<std::string> args =
      links != nullptr ? links->without_links(state.parts.args) : state.parts.args;
  state.clear_handlers();
  const int status = state.exit_status.load();
  if (restart) {
    // Start the program again in place of this process, with its other arguments: the path it
    // started from, which names the new program once an update has been installed there.
    std::vector<char*> argv;
    std::string self = state.executable;
    // Falls back to the running image when the recorded path is empty or can no longer be
    // executed.
    if (self.empty() || ::access(self.c_str(), X_OK) != 0)
      self = platform::running_image_path().string();
    // argv holds pointers into self and args, so neither may change or go away before execv. The
    // list must end in a null pointer.
    argv.push_back(self.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The new program starts as a fresh launch would: no descriptor of this run (display,
    // sockets, pipes of the web processes) and no signal mask or ignored signal survives.
    platform::close_inherited_descriptors_on_exec();
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
      // The system does not let a process change the handling of SIGKILL or SIGSTOP.
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    ::execv(self.c_str(), argv.data());
    // execv returns only on failure; the process then ends normally with the status read above.
    std::perror("restart failed");
  }
  return status;
}

// nullopt means that no exit was requested, which keeps it apart from a requested status of 0.
std::optional<int> requested_exit_status(const App& app) {
  const auto& state = *app.internal_state();
  if (!state.exit_requested.load()) return std::nullopt;
  return state.exit_status.load();
}

}  // namespace detail
}  // namespace shell
