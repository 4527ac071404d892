#include <shell/gtk/backend.hpp>

#include <gio/gio.h>
#include <gtk/gtk-a11y.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <shell/builder.hpp>
#include <shell/log.hpp>

#include "appearance.hpp"
#include "asset_scheme.hpp"
#include "downloads.hpp"
#include "environment.hpp"
#include "gobject.hpp"
#include "media.hpp"
#include "notifications.hpp"
#include "results.hpp"
#include "spelling.hpp"
#include "tray.hpp"
#include "website_data.hpp"
#include "window.hpp"

namespace shell::gtk {
namespace {

constexpr std::string_view log_target = "shell::gtk";

struct Job {
  std::shared_ptr<std::atomic<bool>> alive;
  std::function<void()> fn;
};

// A job that fails is over all the same (G_SOURCE_REMOVE is FALSE, the guard's answer).
gboolean run_job(gpointer data) {
  auto* job = static_cast<Job*>(data);
  if (job->alive->load() && job->fn) job->fn();
  return G_SOURCE_REMOVE;
}

// The launcher's activation token: XDG_ACTIVATION_TOKEN (Wayland), else DESKTOP_STARTUP_ID
// (X11 startup notification, which launchers also set on Wayland). The first is taken out of the
// environment here and the second by the toolkit as it starts, so that programs this one starts
// (the browser) do not inherit them.
std::string take_activation_token() {
  std::string token;
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = g_getenv(name);
    if (token.empty() && value != nullptr) token = value;
  }
  g_unsetenv("XDG_ACTIVATION_TOKEN");
  return token;
}

// GTK 3 reads only DESKTOP_STARTUP_ID; on Wayland the display presents its first window with
// the token it holds, so a token given as XDG_ACTIVATION_TOKEN alone goes there too.
void present_first_window_with(const std::string& token) {
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gdk_display_get_default();
  if (!token.empty() && display != nullptr && GDK_IS_WAYLAND_DISPLAY(display)) {
    gdk_wayland_display_set_startup_notification_id(display, token.c_str());
  }
#else
  (void)token;
#endif
}

// Screen readers name the application after its accessible root, which GTK names after the
// program name. That is the identifier (Wayland's app_id and the desktop entry's name must be
// it); the name a person hears is the application name, the product's.
const gchar* accessible_application_name(AtkObject*) noexcept {
  return g_get_application_name();
}

void name_the_accessible_application() {
  // The class is static and lives as long as the process; the reference is never given back.
  auto* root_class = ATK_OBJECT_CLASS(g_type_class_ref(GTK_TYPE_TOPLEVEL_ACCESSIBLE));
  root_class->get_name = &accessible_application_name;
}

struct QuitSignal {
  std::shared_ptr<std::atomic<bool>> alive;
  BackendHost* host;
  const char* name;
};

// Runs on the main loop, never in the signal handler. One that comes while the backend shuts
// down is swallowed: the application is ending already.
gboolean on_quit_signal(gpointer data) {
  auto* quit = static_cast<QuitSignal*>(data);
  if (quit->alive->load()) quit->host->on_quit_signal(quit->name);
  return G_SOURCE_CONTINUE;
}

// The loop, the web context and the services that are not windows; the parts it composes do
// the rest: Windows (windows and web views with their menus and bridges), Trays (tray icons
// and the launcher badge), AssetScheme, Notifications, Downloads and Appearance.
// Test builds (SHELL_TEST_HOOKS) honour the loopback proxy and test authority of the
// environment; other builds contain no code that reads them.
constexpr bool test_hooks = SHELL_TEST_HOOKS != 0;

class GtkBackend final
    : public BackendOf<WindowService, TrayService, Notifier, UrlOpener, MediaPrompts> {
public:
  explicit GtkBackend(BackendOptions options) : options_(std::move(options)) {}
  ~GtkBackend() override { shutdown(); }

  // ---------------------------------------------------------------- loop
  std::expected<void, std::string> init(BackendHost& host) override {
    host_ = &host;
    main_thread_ = std::this_thread::get_id();
    // The session's request to end (a logout, a service manager's stop, Ctrl+C, a closed
    // terminal) ends the application the way its quit item does, from the main loop, rather than
    // killing it with its web data unsaved. One that comes during start-up acts once the loop
    // runs.
    for (const auto& [signo, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"},
                                      std::pair{SIGHUP, "SIGHUP"}}) {
      quit_signals_.push_back(g_unix_signal_add_full(
          G_PRIORITY_DEFAULT, signo, guarded<&on_quit_signal>,
          std::make_unique<QuitSignal>(QuitSignal{alive_, &host, name}).release(),
          &destroy<QuitSignal>));
    }
    const Context& ctx = host.context();
    if (!ctx.identifier.empty()) g_set_prgname(ctx.identifier.c_str());
    if (!ctx.package.name.empty()) g_set_application_name(ctx.package.name.c_str());
    // Bubblewrap's trial run overlaps the toolkit's start; its answer is needed only once the
    // web context exists.
    SandboxProbe sandbox(SHELL_GTK_BWRAP, SHELL_GTK_DBUS_PROXY);
    // The toolkit takes DESKTOP_STARTUP_ID from the environment as it starts; the token is read
    // first, for a launch that is handed over to the running instance.
    launch_token_ = take_activation_token();
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
    present_first_window_with(launch_token_);
    name_the_accessible_application();
    // The windows' class (WM_CLASS on X11) is the identifier in both its parts, so the desktop
    // entry's StartupWMClass names it and docks group the window under the entry. Set after the
    // toolkit's start, which would otherwise capitalise it.
    if (!ctx.identifier.empty()) gdk_set_program_class(ctx.identifier.c_str());
    appearance_ = std::make_unique<Appearance>();

    auto assets = AssetScheme::make(host, ctx.assets.origin);
    if (!assets) return std::unexpected(assets.error());
    assets_ = std::move(*assets);

    const std::string id = ctx.identifier.empty() ? std::string("shell") : ctx.identifier;
    const std::string data_dir = (std::filesystem::path(g_get_user_data_dir()) / id).string();
    const std::string cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / id).string();
    // Before the engine opens them: it fails on a damaged store, or deletes it.
    for (auto& store : set_aside_damaged_stores(data_dir, std::chrono::system_clock::now())) {
      std::fprintf(stderr, "damaged website data (%s) kept as %s; a fresh store starts\n",
                   store.kind.c_str(), store.kept.c_str());
      set_aside_.push_back(std::move(store.kind));
    }
    // Service workers and IndexedDB go under the data folder by themselves; Cache Storage would
    // go under the cache folder, which a person or a cleaner may empty, and a hub's worker keeps
    // its offline pages there: it is kept with the rest of the hub's data.
    const std::string cache_storage_dir =
        (std::filesystem::path(data_dir) / "CacheStorage").string();
    data_manager_ = Ref<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(),
        "dom-cache-directory", cache_storage_dir.c_str(), nullptr));
    context_ = Ref<WebKitWebContext>::adopt(
        webkit_web_context_new_with_website_data_manager(data_manager_.get()));
    keep_cookies(data_dir);

    sandboxed_ = sandbox.can_run();
    if (sandboxed_) {
      webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
    } else {
      // WebKit would end the whole program when its sandbox fails to start. The program logs
      // this once its log is open (App::web_content_sandboxed).
      std::fputs("bubblewrap cannot run here: web content starts without its sandbox\n", stderr);
    }

    const auto languages = preferred_languages([](const char* name) { return std::getenv(name); });
    std::vector<const gchar*> language_ptrs;
    for (const auto& l : languages) language_ptrs.push_back(l.c_str());
    language_ptrs.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context_.get(), language_ptrs.data());
    enable_spell_checking(context_.get());

    assets_->serve_in(context_.get());

    if constexpr (test_hooks) apply_test_hooks();
    {
      // The tray host, the launcher and the notification server are all reached over it.
      ErrorBox error;
      session_bus_ = static_cast<bool>(
          Ref<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out())));
    }
    notifications_ = std::make_unique<Notifications>();
    downloads_ = std::make_unique<Downloads>(
        context_.get(), [this](const std::filesystem::path& file) { announce_download(file); });
    trays_ = std::make_unique<Trays>(host);
    windows_ =
        std::make_unique<Windows>(host, context_.get(), *assets_, *downloads_,
                                  [this](std::function<void()> fn) { return post(std::move(fn)); });
    media_ = std::make_unique<Media>(host, mock_capture_devices());
    windows_->use_media(*media_);
    return {};
  }

  bool is_main_thread() const noexcept override {
    return std::this_thread::get_id() == main_thread_;
  }

  bool web_content_sandboxed() const noexcept override { return sandboxed_; }
  std::string launch_activation_token() const override { return launch_token_; }
  void set_activation_token(std::string token) override {
    if (windows_) windows_->set_activation_token(std::move(token));
  }
  bool desktop_services_available() const noexcept override { return session_bus_; }
  std::vector<std::string> website_data_set_aside() const override { return set_aside_; }

  bool post(std::function<void()> fn) noexcept override {
    if (!alive_->load()) return false;
    try {
      // An idle source always queues, even before the loop runs or from the main thread.
      g_idle_add_full(G_PRIORITY_DEFAULT, guarded<&run_job>,
                      std::make_unique<Job>(Job{alive_, std::move(fn)}).release(), &destroy<Job>);
      return true;
    } catch (...) {
      return false;
    }
  }

  void run_loop(std::function<void()> on_ready) override {
    g_idle_add_full(G_PRIORITY_HIGH, guarded<&run_job>,
                    std::make_unique<Job>(Job{alive_, std::move(on_ready)}).release(),
                    &destroy<Job>);
    if (!quit_requested_) gtk_main();
  }

  void quit() override {
    quit_requested_ = true;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  void shutdown() override {
    if (shut_down_) return;
    shut_down_ = true;
    alive_->store(false);
    if (trays_) trays_->clear();
    if (windows_) windows_->close_all();
    downloads_.reset();
    notifications_.reset();
    appearance_.reset();
    // Let queued jobs see the guard and free themselves, and let GTK finish the destruction.
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) {
      g_main_context_iteration(nullptr, FALSE);
    }
    context_.reset();
    data_manager_.reset();
    // From here a signal acts as it would without the application: it is nearly over.
    for (const guint id : quit_signals_) g_source_remove(id);
    quit_signals_.clear();
  }

  // ---------------------------------------------------------------- windows
  Result create_window(const WindowConfig& config) override { return windows_->create(config); }
  bool has_window(std::string_view label) const override {
    return windows_ && windows_->has(label);  // none before init
  }
  Result window_op(std::string_view label, WindowOp op) override { return windows_->op(label, op); }
  std::expected<bool, Error> window_query(std::string_view label, WindowQuery query) override {
    return windows_->query(label, query);
  }
  std::expected<url::Url, Error> webview_url(std::string_view label) override {
    return windows_->committed_url(label);
  }
  Result webview_navigate(std::string_view label, const url::Url& target) override {
    return windows_->navigate(label, target);
  }
  Result webview_eval(std::string_view label, std::string_view script) override {
    return windows_->eval(label, script);
  }
  Result webview_reload(std::string_view label) override { return windows_->reload(label); }
  Result webview_end_web_process(std::string_view label) override {
    return windows_->end_web_process(label);
  }
  Result webview_probe(std::string_view label, std::function<void()> answered) override {
    return windows_->probe(label, std::move(answered));
  }
  Result webview_emit(std::string_view label, std::string_view document, std::string_view channel,
                      const nlohmann::json& payload) override {
    return windows_->emit(label, document, channel, payload);
  }

  // ---------------------------------------------------------------- tray, badge
  Result create_tray(const TrayIconSpec& spec) override { return trays_->create(spec); }
  Result tray_set_tooltip(std::string_view id, const std::optional<std::string>& text) override {
    return trays_->set_tooltip(id, text);
  }
  Result tray_set_title(std::string_view id, const std::optional<std::string>& text) override {
    return trays_->set_title(id, text);
  }
  Result set_badge_count(std::optional<std::int64_t> count) override {
    return trays_->set_badge_count(count);
  }

  // ---------------------------------------------------------------- any thread
  Result open_url(std::string_view target) override {
    const std::string uri(target);
    ErrorBox error;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, error.out())) {
      return std::unexpected(failure(error.message()));
    }
    return {};
  }

  void notify(const Notification& notification,
              std::function<void(std::expected<void, std::string>)> done) override {
    notifications_->notify(notification, std::move(done), activation_sink());
  }

  void notification_permission(
      bool request,
      std::function<void(std::expected<NotificationPermission, std::string>)> answer) override {
    notifications_->permission(request, std::move(answer));
  }

  Result remove_all_notifications() override {
    if (auto r = notifications_->remove_all(); !r) return std::unexpected(failure(r.error()));
    return {};
  }

  // ---------------------------------------------------------------- media prompts
  Result show_media_prompt(std::string_view label, std::string_view text) override {
    if (!media_) return std::unexpected(missing("window"));
    return media_->show(label, text);
  }
  void hide_media_prompt(std::string_view label) override {
    if (media_) media_->hide(label);
  }

private:
  std::function<void(std::string)> activation_sink() {
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    BackendHost* host = host_;
    GtkBackend* self = this;
    return [self, host, alive](std::string tag) {
      auto live = alive.lock();
      if (!live || !live->load()) return;  // the backend is gone or shutting down
      (void)self->post([host, tag = std::move(tag)] { host->on_notification_activated(tag); });
    };
  }

  void announce_download(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.parent_path();
    Notification note;
    note.tag = "download:" + std::to_string(++download_serial_);
    note.title = "Download complete";
    note.body = file.filename().string();
    notifications_->notify(
        note, [](std::expected<void, std::string>) {},
        [this, folder](const std::string&) {
          Owned<gchar> uri(g_filename_to_uri(folder.c_str(), nullptr, nullptr));
          if (uri.get() != nullptr) (void)open_url(uri.get());
        });
  }

  // Cookies the sites keep (a sign-in among them) outlive the run, in WebKit's SQLite store in
  // the data folder, which only the user may enter. Session cookies stay in memory and end with
  // the run.
  void keep_cookies(const std::string& data_dir) {
    if (g_mkdir_with_parents(data_dir.c_str(), 0700) != 0 || ::chmod(data_dir.c_str(), 0700) != 0) {
      log(LogLevel::warn, log_target,
          "the data folder cannot be made private; cookies end with the run");
      return;
    }
    const auto file = std::filesystem::path(data_dir) / "cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(data_manager_.get()), file.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }

  // Test builds offer pages the engine's stand-in camera, microphone and screen when
  // "<prefix>TEST_MOCK_CAPTURE" is set; the product never does.
  bool mock_capture_devices() const {
    if constexpr (!test_hooks) return false;
    const std::string variable = host_->context().identity.environment_prefix + "TEST_MOCK_CAPTURE";
    const char* value = std::getenv(variable.c_str());
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
  }

  void apply_test_hooks() {
    const std::string& prefix = host_->context().identity.environment_prefix;
    const std::string proxy_variable = prefix + "TEST_PROXY";
    const std::string ca_variable = prefix + "TEST_CA";
    if (const char* proxy = std::getenv(proxy_variable.c_str()); proxy != nullptr && *proxy) {
      Owner<WebKitNetworkProxySettings, &webkit_network_proxy_settings_free> settings(
          webkit_network_proxy_settings_new(proxy, nullptr));
      webkit_website_data_manager_set_network_proxy_settings(
          data_manager_.get(), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings.get());
    }
    if (const char* ca = std::getenv(ca_variable.c_str()); ca != nullptr && *ca) {
      ErrorBox error;
      auto cert = Ref<GTlsCertificate>::adopt(g_tls_certificate_new_from_file(ca, error.out()));
      if (!cert) {
        std::fprintf(stderr, "%s: %s\n", ca_variable.c_str(), error.message());
        return;
      }
      for (const auto& host : test_certificate_hosts(options_.test_hosts)) {
        webkit_web_context_allow_tls_certificate_for_host(context_.get(), cert.get(), host.c_str());
      }
    }
  }

  BackendHost* host_ = nullptr;
  std::string launch_token_;  // set once by init
  std::thread::id main_thread_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  bool quit_requested_ = false;
  bool shut_down_ = false;
  bool sandboxed_ = false;               // set once by init
  bool session_bus_ = false;             // set once by init
  std::vector<std::string> set_aside_;   // set once by init
  BackendOptions options_;
  std::unique_ptr<AssetScheme> assets_;  // called by the web context: outlives it
  Ref<WebKitWebsiteDataManager> data_manager_;
  Ref<WebKitWebContext> context_;
  std::unique_ptr<Notifications> notifications_;
  std::unique_ptr<Appearance> appearance_;
  std::unique_ptr<Downloads> downloads_;
  std::unique_ptr<Trays> trays_;
  std::unique_ptr<Media> media_;  // outlives the windows, which hold it
  std::unique_ptr<Windows> windows_;
  unsigned download_serial_ = 0;
  std::vector<guint> quit_signals_;  // sources of the main context, removed by shutdown()
};

}  // namespace

std::shared_ptr<Backend> make_backend(BackendOptions options) {
  return std::make_shared<GtkBackend>(std::move(options));
}

}  // namespace shell::gtk

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds: the font configuration library and the JavaScript engine keep process-wide
// caches that are never freed; they are not leaks of this program. Nothing of GLib or GTK is
// listed, so a leaked object of ours still shows. What a library allocates while it is loaded
// (`_dl_init`) is process-wide too: GLib's first quark table, made then, is dropped unfreed by
// design once the quarks outgrow it (the print dialog's backends do).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:_dl_init\n";
}
#endif
