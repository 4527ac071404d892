#include <shell/gtk/backend.hpp>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkkeysyms.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <shell/builder.hpp>
#include <shell/log.hpp>
#include <shell/services.hpp>
#include <vornix/build_settings.hpp>

#include "appearance.hpp"
#include "bridge.hpp"
#include "downloads.hpp"
#include "environment.hpp"
#include "gobject.hpp"
#include "notifications.hpp"

namespace shell::gtk {
namespace js {
extern const char notification[];  // js/notification.js, embedded at build time
}  // namespace js
namespace {

constexpr std::string_view log_target = "shell::gtk";

Error failure(std::string message) { return Error::make(ErrorCode::failed, std::move(message)); }
Error missing(std::string_view what) {
  return Error::make(ErrorCode::not_found, std::string("no such ") + std::string(what));
}

class GtkBackend;

// One entry of a window's standard menu: what it does to its window.
struct WindowImpl;
struct MenuItem {
  WindowImpl* window = nullptr;
  void (*action)(WindowImpl&) = nullptr;
};

struct WindowImpl {
  GtkBackend* backend = nullptr;
  std::string label;
  WindowConfig config;
  Ref<GtkWidget> window;
  Ref<GtkWidget> webview;
  std::unique_ptr<Bridge> bridge;  // after the web view: goes first
  std::optional<url::Url> committed;
  // Request URIs of navigations a person started, until their response is decided.
  std::deque<std::string> gesture_uris;
  bool minimized = false;
  bool destroyed = false;
  std::vector<std::chrono::steady_clock::time_point> crashes;
  std::vector<std::unique_ptr<MenuItem>> menu_items;
  // After the refs, so connections go first when the window is torn down.
  std::vector<Connection> connections;

  WebKitWebView* view() const { return WEBKIT_WEB_VIEW(webview.get()); }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window.get()); }
};

struct TrayItem {
  GtkBackend* backend = nullptr;
  std::string tray_id;
  std::string item_id;
};

struct TrayImpl {
  std::string id;
  Ref<AppIndicator> indicator;
  Ref<GtkWidget> menu;
  std::vector<std::unique_ptr<TrayItem>> items;
  std::filesystem::path icon_file;
  std::vector<Connection> connections;

  ~TrayImpl() {
    connections.clear();
    if (indicator) app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
    if (!icon_file.empty()) {
      std::error_code ec;
      std::filesystem::remove(icon_file, ec);
    }
  }
};

using UserScript = Owner<WebKitUserScript, &webkit_user_script_unref, &webkit_user_script_ref>;

struct Job {
  std::shared_ptr<std::atomic<bool>> alive;
  std::function<void()> fn;
};

Ref<GdkPixbuf> pixbuf_from(const Image& image) {
  if (!image.valid()) return {};
  // The pixbuf copies the pixels so it never points into the caller's image.
  auto bytes = Bytes::adopt(g_bytes_new(image.rgba.data(), image.rgba.size()));
  return Ref<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4)));
}

class GtkBackend final : public Backend {
public:
  GtkBackend() = default;
  ~GtkBackend() override { shutdown(); }

  // ---------------------------------------------------------------- loop
  std::expected<void, std::string> init(BackendHost& host) override {
    host_ = &host;
    main_thread_ = std::this_thread::get_id();
    const Context& ctx = host.context();
    if (!ctx.identifier.empty()) g_set_prgname(ctx.identifier.c_str());
    if (!ctx.package.name.empty()) g_set_application_name(ctx.package.name.c_str());
    // Bubblewrap's trial run overlaps the toolkit's start; its answer is needed only once the
    // web context exists.
    SandboxProbe sandbox(SHELL_GTK_BWRAP, SHELL_GTK_DBUS_PROXY);
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
    // The windows' class (WM_CLASS on X11) is the identifier in both its parts, so the desktop
    // entry's StartupWMClass names it and docks group the window under the entry. Set after the
    // toolkit's start, which would otherwise capitalise it.
    if (!ctx.identifier.empty()) gdk_set_program_class(ctx.identifier.c_str());
    appearance_ = std::make_unique<Appearance>();

    asset_scheme_ = scheme_of_origin(build::asset_origin);
    if (auto origin = url::Url::parse(build::asset_origin)) asset_origin_ = std::move(*origin);
    if (asset_scheme_.empty() || !asset_origin_) {
      return std::unexpected("the asset origin is not a URL with a custom scheme");
    }

    const std::string id = ctx.identifier.empty() ? std::string("shell") : ctx.identifier;
    const std::string data_dir = (std::filesystem::path(g_get_user_data_dir()) / id).string();
    const std::string cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / id).string();
    data_manager_ = Ref<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(),
        nullptr));
    context_ = Ref<WebKitWebContext>::adopt(
        webkit_web_context_new_with_website_data_manager(data_manager_.get()));
    keep_cookies(data_dir);

    sandboxed_ = sandbox.can_run();
    if (sandboxed_) {
      webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
    } else {
      // WebKit would end the whole program when its sandbox fails to start. The program logs
      // this once its log is open (App::web_content_sandboxed).
      std::fputs(
          "bubblewrap cannot run here: web content starts without its sandbox\n", stderr);
    }

    const auto languages = preferred_languages([](const char* name) { return std::getenv(name); });
    std::vector<const gchar*> language_ptrs;
    for (const auto& l : languages) language_ptrs.push_back(l.c_str());
    language_ptrs.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context_.get(), language_ptrs.data());

    webkit_web_context_register_uri_scheme(
        context_.get(), asset_scheme_.c_str(),
        guarded<&GtkBackend::on_asset_request, &GtkBackend::asset_not_served>, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context_.get()), asset_scheme_.c_str());

    if constexpr (build::test_hooks) apply_test_hooks();
    notifications_ = std::make_unique<Notifications>();
    downloads_ = std::make_unique<Downloads>(
        context_.get(), [this](const std::filesystem::path& file) { announce_download(file); });
    return {};
  }

  bool is_main_thread() const noexcept override {
    return std::this_thread::get_id() == main_thread_;
  }

  bool web_content_sandboxed() const noexcept override { return sandboxed_; }

  bool post(std::function<void()> fn) noexcept override {
    if (!alive_->load()) return false;
    try {
      auto job = std::make_unique<Job>(Job{alive_, std::move(fn)});
      // An idle source always queues, even before the loop runs or from the main thread.
      g_idle_add_full(G_PRIORITY_DEFAULT, guarded<&GtkBackend::run_job>, job.release(),
                      &destroy<Job>);
      return true;
    } catch (...) {
      return false;
    }
  }

  void run_loop(std::function<void()> on_ready) override {
    auto job = std::make_unique<Job>(Job{alive_, std::move(on_ready)});
    g_idle_add_full(G_PRIORITY_HIGH, guarded<&GtkBackend::run_job>, job.release(), &destroy<Job>);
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
    trays_.clear();
    for (auto& [label, w] : windows_) {
      w->connections.clear();
      if (!w->destroyed) gtk_widget_destroy(w->window.get());
    }
    windows_.clear();
    downloads_.reset();
    notifications_.reset();
    appearance_.reset();
    // Let queued jobs see the guard and free themselves, and let GTK finish the destruction.
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) {
      g_main_context_iteration(nullptr, FALSE);
    }
    context_.reset();
    data_manager_.reset();
    bus_.reset();
  }

  // ---------------------------------------------------------------- windows
  Result create_window(const WindowConfig& config) override {
    if (auto it = windows_.find(config.label); it != windows_.end() && !it->second->destroyed) {
      return std::unexpected(Error::make(ErrorCode::invalid_argument, "label in use"));
    }
    auto impl = std::make_unique<WindowImpl>();
    impl->backend = this;
    impl->label = config.label;
    impl->config = config;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    impl->window = Ref<GtkWidget>::share(window);  // GTK keeps toplevels; this is our own ref
    GtkWindow* gw = GTK_WINDOW(window);
    gtk_window_set_title(gw, config.title.c_str());
    gtk_window_set_default_size(gw, static_cast<int>(config.width), static_cast<int>(config.height));
    gtk_window_set_resizable(gw, config.resizable);
    gtk_window_set_decorated(gw, config.decorations);
    GdkGeometry hints{};
    int mask = 0;
    if (config.min_width || config.min_height) {
      hints.min_width = static_cast<int>(config.min_width.value_or(0));
      hints.min_height = static_cast<int>(config.min_height.value_or(0));
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
      hints.max_width = static_cast<int>(config.max_width.value_or(G_MAXINT16));
      hints.max_height = static_cast<int>(config.max_height.value_or(G_MAXINT16));
      mask |= GDK_HINT_MAX_SIZE;
    }
    if (mask != 0) gtk_window_set_geometry_hints(gw, nullptr, &hints, GdkWindowHints(mask));
    if (config.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    if (const auto& icon = host_->context().default_window_icon) {
      if (auto pixbuf = pixbuf_from(*icon)) gtk_window_set_icon(gw, pixbuf.get());
    }

    auto settings = Ref<WebKitSettings>::adopt(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), config.devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    if (config.user_agent) {
      webkit_settings_set_user_agent(settings.get(), config.user_agent->c_str());
    }
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                              "settings", settings.get(), "is-ephemeral",
                                              config.incognito ? TRUE : FALSE, nullptr));
    impl->webview = sink(view);
    impl->bridge = std::make_unique<Bridge>(
        WEBKIT_WEB_VIEW(view), *host_, config.label, [w = impl.get()] { return w->committed; },
        [this](std::function<void()> fn) { return post(std::move(fn)); },
        host_->app().try_state<OpenerLinkScript>() != nullptr);
    if (host_->app().try_state<NotificationPageScript>() != nullptr) {
      // After the bridge's page side, whose window.zelHub it uses.
      auto script = UserScript::adopt(webkit_user_script_new(
          js::notification, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
      webkit_user_content_manager_add_script(
          webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view)), script.get());
    }
    if (config.background_color) {
      const auto& c = *config.background_color;
      GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
      webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &rgba);
    }

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), standard_menu_bar(*impl), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    WindowImpl* w = impl.get();
    auto& c = impl->connections;
    c.push_back(
        connect<&GtkBackend::on_decide_policy, &GtkBackend::refuse>(view, "decide-policy", w));
    c.push_back(connect<&GtkBackend::on_create>(view, "create", w));
    c.push_back(connect<&GtkBackend::on_load_changed>(view, "load-changed", w));
    c.push_back(connect<&GtkBackend::on_load_failed, &GtkBackend::load_failure_handled>(
        view, "load-failed", w));
    c.push_back(connect<&GtkBackend::on_load_failed_tls, &GtkBackend::tls_failure_handled>(
        view, "load-failed-with-tls-errors", w));
    c.push_back(connect<&GtkBackend::on_web_process_terminated>(view, "web-process-terminated", w));
    c.push_back(connect<&GtkBackend::on_delete>(window, "delete-event", w));
    c.push_back(connect<&GtkBackend::on_destroy>(window, "destroy", w));
    c.push_back(connect<&GtkBackend::on_window_state>(window, "window-state-event", w));
    c.push_back(connect<&GtkBackend::on_configure>(window, "configure-event", w));
    c.push_back(connect<&GtkBackend::on_focus_in>(window, "focus-in-event", w));
    c.push_back(connect<&GtkBackend::on_focus_out>(window, "focus-out-event", w));
    if (config.zoom_hotkeys_enabled) {
      c.push_back(connect<&GtkBackend::on_key_press>(window, "key-press-event", w));
    }
    windows_[config.label] = std::move(impl);

    if (auto target = initial_url(config.url)) {
      webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), target->href().c_str());
    } else {
      log(LogLevel::warn, log_target, "window `" + config.label + "` has no valid URL");
    }
    if (config.visible) {
      gtk_widget_show_all(window);
      if (config.focus) gtk_window_present(gw);
    } else {
      gtk_widget_show_all(box);
    }
    return {};
  }

  bool has_window(std::string_view label) const override { return live(label) != nullptr; }

  Result window_op(std::string_view label, WindowOp op) override {
    WindowImpl* w = live(label);
    if (w == nullptr) return std::unexpected(missing("window"));
    switch (op) {
      case WindowOp::show: gtk_widget_show(w->window.get()); break;
      case WindowOp::hide: gtk_widget_hide(w->window.get()); break;
      case WindowOp::unminimize: gtk_window_deiconify(w->gtk_window()); break;
      case WindowOp::focus: gtk_window_present(w->gtk_window()); break;
      case WindowOp::close: gtk_window_close(w->gtk_window()); break;
    }
    return {};
  }

  std::expected<bool, Error> window_query(std::string_view label, WindowQuery query) override {
    WindowImpl* w = live(label);
    if (w == nullptr) return std::unexpected(missing("window"));
    if (query == WindowQuery::visible) return gtk_widget_get_visible(w->window.get()) != FALSE;
    return w->minimized;
  }

  std::expected<url::Url, Error> webview_url(std::string_view label) override {
    WindowImpl* w = live(label);
    if (w == nullptr) return std::unexpected(missing("web view"));
    if (!w->committed) return std::unexpected(failure("no document has been committed"));
    return *w->committed;
  }

  Result webview_navigate(std::string_view label, const url::Url& target) override {
    WindowImpl* w = live(label);
    if (w == nullptr) return std::unexpected(missing("web view"));
    webkit_web_view_load_uri(w->view(), target.href().c_str());
    return {};
  }

  Result webview_eval(std::string_view label, std::string_view script) override {
    WindowImpl* w = live(label);
    if (w == nullptr) return std::unexpected(missing("web view"));
    webkit_web_view_evaluate_javascript(w->view(), script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  }

  Result webview_reload(std::string_view label) override {
    WindowImpl* w = live(label);
    if (w == nullptr) return std::unexpected(missing("web view"));
    webkit_web_view_reload(w->view());
    return {};
  }

  Result webview_emit(std::string_view label, std::string_view channel,
                      const nlohmann::json& payload) override {
    WindowImpl* w = live(label);
    if (w == nullptr || !w->bridge) return std::unexpected(missing("web view"));
    w->bridge->emit(channel, payload);
    return {};
  }

  // ---------------------------------------------------------------- tray, badge
  Result create_tray(const TrayIconSpec& spec) override {
    auto tray = std::make_unique<TrayImpl>();
    tray->id = spec.id;
    std::string icon_name;
    if (spec.icon) {
      auto file = write_icon(spec.id, *spec.icon);
      if (!file) return std::unexpected(file.error());
      tray->icon_file = *file;
      icon_name = file->string();
    }
    tray->indicator = Ref<AppIndicator>::adopt(app_indicator_new(
        spec.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    if (!tray->indicator) return std::unexpected(failure("cannot create the indicator"));
    AppIndicator* indicator = tray->indicator.get();
    if (!icon_name.empty()) {
      app_indicator_set_icon_full(indicator, icon_name.c_str(),
                                  spec.tooltip ? spec.tooltip->c_str() : "");
    }
    app_indicator_set_title(indicator, spec.tooltip ? spec.tooltip->c_str() : "");
    app_indicator_set_label(indicator, spec.title ? spec.title->c_str() : "", "");

    tray->menu = sink(gtk_menu_new());
    for (const auto& item : spec.menu.items) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu.get()), widget);
      auto data = std::make_unique<TrayItem>(TrayItem{this, spec.id, item.id});
      tray->connections.push_back(
          connect<&GtkBackend::on_tray_item>(widget, "activate", data.get()));
      tray->items.push_back(std::move(data));
    }
    gtk_widget_show_all(tray->menu.get());
    app_indicator_set_menu(indicator, GTK_MENU(tray->menu.get()));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    trays_[spec.id] = std::move(tray);
    return {};
  }

  Result tray_set_tooltip(std::string_view id, const std::optional<std::string>& text) override {
    auto it = trays_.find(id);
    if (it == trays_.end()) return std::unexpected(missing("tray icon"));
    app_indicator_set_title(it->second->indicator.get(), text ? text->c_str() : "");
    return {};
  }

  Result tray_set_title(std::string_view id, const std::optional<std::string>& text) override {
    auto it = trays_.find(id);
    if (it == trays_.end()) return std::unexpected(missing("tray icon"));
    app_indicator_set_label(it->second->indicator.get(), text ? text->c_str() : "", "");
    return {};
  }

  Result set_badge_count(std::optional<std::int64_t> count) override {
    GDBusConnection* bus = session_bus();
    if (bus == nullptr) return std::unexpected(failure("no session bus"));
    const std::string app_uri =
        "application://" + host_->context().identifier + ".desktop";
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    const std::int64_t n = count.value_or(0);
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(n));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(n != 0));
    ErrorBox error;
    if (!g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/shell",
                                       "com.canonical.Unity.LauncherEntry", "Update",
                                       g_variant_new("(sa{sv})", app_uri.c_str(), &props),
                                       error.out())) {
      return std::unexpected(failure(error.message()));
    }
    return {};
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
      bool request, std::function<void(std::expected<std::string, std::string>)> answer) override {
    notifications_->permission(request, std::move(answer));
  }

  Result remove_all_notifications() override {
    if (auto r = notifications_->remove_all(); !r) return std::unexpected(failure(r.error()));
    return {};
  }

private:
  // ---------------------------------------------------------------- helpers
  WindowImpl* live(std::string_view label) const {
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second->destroyed) return nullptr;
    return it->second.get();
  }

  std::optional<url::Url> initial_url(const std::string& text) const {
    if (text.starts_with('/')) return url::Url::parse(std::string(build::asset_origin) + text);
    return url::Url::parse(text);
  }

  GDBusConnection* session_bus() {
    if (!bus_) {
      ErrorBox error;
      bus_ = Ref<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    }
    return bus_.get();
  }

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

  std::expected<std::filesystem::path, Error> write_icon(const std::string& id, const Image& image) {
    auto pixbuf = pixbuf_from(image);
    if (!pixbuf) return std::unexpected(Error::make(ErrorCode::invalid_argument, "bad image"));
    const std::string app = host_->context().identifier.empty() ? "shell"
                                                                : host_->context().identifier;
    std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / app;
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
      return std::unexpected(failure("cannot create the icon folder"));
    }
    ::chmod(folder.c_str(), 0700);
    std::string safe;
    for (char ch : id) safe.push_back(g_ascii_isalnum(ch) ? ch : '_');
    const auto file = folder / ("tray-" + safe + "-" + std::to_string(++icon_serial_) + ".png");
    ErrorBox error;
    if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", error.out(), nullptr)) {
      return std::unexpected(failure(error.message()));
    }
    return file;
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

  void apply_test_hooks() {
    if (const char* proxy = std::getenv("VORNIX_TEST_PROXY"); proxy != nullptr && *proxy) {
      Owner<WebKitNetworkProxySettings, &webkit_network_proxy_settings_free> settings(
          webkit_network_proxy_settings_new(proxy, nullptr));
      webkit_website_data_manager_set_network_proxy_settings(
          data_manager_.get(), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings.get());
    }
    if (const char* ca = std::getenv("VORNIX_TEST_CA"); ca != nullptr && *ca) {
      ErrorBox error;
      auto cert = Ref<GTlsCertificate>::adopt(g_tls_certificate_new_from_file(ca, error.out()));
      if (!cert) {
        std::fprintf(stderr, "VORNIX_TEST_CA: %s\n", error.message());
        return;
      }
      for (const auto& host : test_certificate_hosts(build::hub_host, build::service_domain)) {
        webkit_web_context_allow_tls_certificate_for_host(context_.get(), cert.get(),
                                                          host.c_str());
      }
    }
  }

  GtkWidget* standard_menu_bar(WindowImpl& w);

  // ---------------------------------------------------------------- trampolines
  // A job that fails is over all the same (G_SOURCE_REMOVE is FALSE).
  static gboolean run_job(gpointer data) {
    auto* job = static_cast<Job*>(data);
    if (job->alive->load() && job->fn) job->fn();
    return G_SOURCE_REMOVE;
  }

  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data);
  static void asset_not_served(WebKitURISchemeRequest* request, gpointer) {
    webkit_uri_scheme_request_finish_error(
        request, ErrorBox::adopt(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED,
                                                     "asset not served"))
                     .get());
  }

  // What a failed policy callback answers: the navigation does not happen.
  static gboolean refuse(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType,
                         gpointer) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // A failed load's callback that fails still keeps the engine's error page away.
  static gboolean load_failure_handled(WebKitWebView*, WebKitLoadEvent, const char*, GError*,
                                       gpointer) {
    return TRUE;
  }
  static gboolean tls_failure_handled(WebKitWebView*, const char*, GTlsCertificate*,
                                      GTlsCertificateFlags, gpointer) {
    return TRUE;
  }

  // Navigation policy. A navigation action does not say which frame it is for, so the hooks
  // are asked with frame `unknown` (with whether a person started it), except for a redirect
  // the top-level document follows, which the web view already reports as its URI. A response
  // does say whether it is the top-level document's: the hooks are asked again then, with
  // frame `top`, and a sub-frame's response is never theirs. See docs/architecture.md.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      w->backend->decide_response(*w, WEBKIT_RESPONSE_POLICY_DECISION(decision));
      return TRUE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const bool new_window = type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
    const bool allowed = w->backend->decide(*w, action, new_window);
    // A request for a new window never opens one: the hooks have seen it, nothing else happens.
    if (allowed && !new_window) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    (void)w->backend->decide(*w, action, true);
    return nullptr;
  }

  bool decide(WindowImpl& w, WebKitNavigationAction* action, bool new_window) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    auto target = url::Url::parse(uri != nullptr ? uri : "");
    if (!target) return false;
    NavigationInfo info{NavigationFrame::unknown,
                        webkit_navigation_action_is_user_gesture(action) != FALSE};
    if (!new_window && webkit_navigation_action_is_redirect(action)) {
      const char* shown = webkit_web_view_get_uri(w.view());
      if (shown != nullptr && std::string_view(shown) == uri) info.frame = NavigationFrame::top;
    }
    const bool allowed = host_->on_navigation(w.label, *target, info);
    if (allowed && info.user_gesture && !new_window) {
      if (w.gesture_uris.size() >= 8) w.gesture_uris.pop_front();
      w.gesture_uris.emplace_back(uri);
    }
    return allowed;
  }

  static bool took_gesture(WindowImpl& w, std::string_view uri) {
    const auto it = std::ranges::find(w.gesture_uris, uri);
    if (it == w.gesture_uris.end()) return false;
    w.gesture_uris.erase(it);
    return true;
  }

  // Content the web view would not show in place: an attachment, or a type it cannot render.
  static bool is_download(WebKitResponsePolicyDecision* decision) {
    if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    SoupMessageHeaders* headers =
        response != nullptr ? webkit_uri_response_get_http_headers(response) : nullptr;
    const char* disposition =
        headers != nullptr ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    if (disposition == nullptr) return false;
    std::string_view value(disposition);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    return value.size() >= 10 && g_ascii_strncasecmp(value.data(), "attachment", 10) == 0 &&
           (value.size() == 10 || value[10] == ';' || value[10] == ' ' || value[10] == '\t');
  }

  void decide_response(WindowImpl& w, WebKitResponsePolicyDecision* response) {
    auto* decision = WEBKIT_POLICY_DECISION(response);
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string_view uri_text = uri != nullptr ? uri : "";
    const bool gesture = took_gesture(w, uri_text);
    const bool download = is_download(response);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      // A frame's document loads as the page embedding it chose; a frame never downloads.
      if (download) {
        webkit_policy_decision_ignore(decision);
      } else {
        webkit_policy_decision_use(decision);
      }
      return;
    }
    auto target = url::Url::parse(uri_text);
    if (!target || !host_->on_navigation(w.label, *target, {NavigationFrame::top, gesture})) {
      webkit_policy_decision_ignore(decision);
      return;
    }
    if (!download) {
      webkit_policy_decision_use(decision);
      return;
    }
    // Saved only when a person asked for it from a page the program trusts with downloads.
    if (gesture && w.committed && host_->allows_download(w.label, *w.committed)) {
      downloads_->approve(w.view(), std::string(uri_text));
      webkit_policy_decision_download(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
  }

  // The engine's own error page would stand under the failed URL, where it could pass for the
  // page itself; it is never shown. A transport failure of a document the hooks allow at the
  // top level is reported instead, on the next turn of the loop.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* failing_uri,
                                 GError* error, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        error->domain == WEBKIT_POLICY_ERROR ||
        g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD)) {
      return FALSE;  // stopped on purpose: the engine shows nothing for these either
    }
    std::optional<LoadFailure> failure = LoadFailure::network;
    if (error->domain == G_TLS_ERROR) {
      failure = LoadFailure::tls;
    } else if (g_error_matches(error, WEBKIT_NETWORK_ERROR,
                               WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL) ||
               g_error_matches(error, WEBKIT_NETWORK_ERROR,
                               WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST) ||
               g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
               g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      failure = std::nullopt;  // not the network's doing: a scheme or a file that is not there
    }
    w->backend->report_load_failure(*w, failing_uri, failure);
    return TRUE;
  }

  static gboolean on_load_failed_tls(WebKitWebView*, const char* failing_uri, GTlsCertificate*,
                                     GTlsCertificateFlags, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    // Never an exception for the certificate: the load stays failed.
    w->backend->report_load_failure(*w, failing_uri, LoadFailure::tls);
    return TRUE;
  }

  void report_load_failure(WindowImpl& w, const char* failing_uri,
                           std::optional<LoadFailure> failure) {
    auto target = url::Url::parse(failing_uri != nullptr ? failing_uri : "");
    if (!target) return;
    // A top-level navigation let go while its frame was unknown fails before its response is
    // decided (a foreign host that cannot be reached): the hooks decide it now as the top one's.
    if (!host_->on_navigation(w.label, *target, {NavigationFrame::top, false})) return;
    if (!failure) return;
    (void)post([host = host_, label = w.label, target = std::move(*target), kind = *failure] {
      host->on_load_failed(label, target, kind);
    });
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

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        w->backend->host_->on_page_load(w->label, PageLoadPhase::started);
        break;
      case WEBKIT_LOAD_COMMITTED: {
        // Only a committed document changes what url() reports; provisional URIs never do.
        const char* uri = webkit_web_view_get_uri(view);
        w->committed = url::Url::parse(uri != nullptr ? uri : "");
        break;
      }
      case WEBKIT_LOAD_FINISHED:
        w->backend->host_->on_page_load(w->label, PageLoadPhase::finished);
        break;
      default: break;
    }
  }

  static gboolean on_web_process_terminated(WebKitWebView* view,
                                            WebKitWebProcessTerminationReason reason,
                                            gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return FALSE;
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(w->crashes, [&](auto t) { return now - t > std::chrono::seconds(60); });
    w->crashes.push_back(now);
    // A page that kills its web process at once would otherwise reload for ever.
    if (w->crashes.size() > 3) {
      log(LogLevel::error, log_target, "the web process keeps ending; not reloading again");
      return FALSE;
    }
    log(LogLevel::warn, log_target, "the web process ended; reloading the page");
    webkit_web_view_reload(view);
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    w->backend->host_->on_window_event(w->label, WindowEvent{WindowEventKind::close_requested});
    return FALSE;  // not intercepted
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    if (w->destroyed) return;
    w->destroyed = true;
    GtkBackend* backend = w->backend;
    const std::string label = w->label;
    backend->host_->on_window_event(label, WindowEvent{WindowEventKind::destroyed});
    // The record goes once this signal has returned.
    backend->post([backend, label] {
      auto it = backend->windows_.find(label);
      if (it != backend->windows_.end() && it->second->destroyed) backend->windows_.erase(it);
    });
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    w->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    w->backend->host_->on_window_event(w->label, WindowEvent{WindowEventKind::resized});
    return FALSE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    w->backend->host_->on_window_event(w->label, WindowEvent{WindowEventKind::focused});
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    w->backend->host_->on_window_event(w->label, WindowEvent{WindowEventKind::unfocused});
    return FALSE;
  }

  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
    if (mods != GDK_CONTROL_MASK && mods != (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) return FALSE;
    WebKitWebView* view = w->view();
    const double zoom = webkit_web_view_get_zoom_level(view);
    switch (event->keyval) {
      case GDK_KEY_plus:
      case GDK_KEY_equal:
      case GDK_KEY_KP_Add:
        webkit_web_view_set_zoom_level(view, std::min(zoom + 0.1, 5.0));
        return TRUE;
      case GDK_KEY_minus:
      case GDK_KEY_underscore:
      case GDK_KEY_KP_Subtract:
        webkit_web_view_set_zoom_level(view, std::max(zoom - 0.1, 0.3));
        return TRUE;
      case GDK_KEY_0:
      case GDK_KEY_KP_0:
        webkit_web_view_set_zoom_level(view, 1.0);
        return TRUE;
      default: return FALSE;
    }
  }

  static void on_tray_item(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<TrayItem*>(data);
    item->backend->host_->on_menu_event(item->tray_id, MenuEvent{item->item_id});
  }

  BackendHost* host_ = nullptr;
  std::thread::id main_thread_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  bool quit_requested_ = false;
  bool shut_down_ = false;
  bool sandboxed_ = false;  // set once by init
  std::string asset_scheme_;
  std::optional<url::Url> asset_origin_;
  Ref<WebKitWebsiteDataManager> data_manager_;
  Ref<WebKitWebContext> context_;
  Ref<GDBusConnection> bus_;
  std::map<std::string, std::unique_ptr<WindowImpl>, std::less<>> windows_;
  std::map<std::string, std::unique_ptr<TrayImpl>, std::less<>> trays_;
  std::unique_ptr<Notifications> notifications_;
  std::unique_ptr<Appearance> appearance_;
  std::unique_ptr<Downloads> downloads_;
  unsigned download_serial_ = 0;
  unsigned icon_serial_ = 0;

  friend struct MenuActions;
};

// ---------------------------------------------------------------- asset scheme

void GtkBackend::on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto target = url::Url::parse(uri != nullptr ? uri : "");
  auto fail = [&](GIOErrorEnum code, const char* message) {
    webkit_uri_scheme_request_finish_error(
        request, ErrorBox::adopt(g_error_new_literal(G_IO_ERROR, code, message)).get());
  };
  const auto& origin = *self->asset_origin_;
  if (!target || target->scheme() != origin.scheme() ||
      target->host_string() != origin.host_string() || target->port() != origin.port()) {
    fail(G_IO_ERROR_NOT_FOUND, "not an asset");
    return;
  }
  auto asset = self->host_->serve_asset(target->pathname());
  if (!asset) {
    fail(G_IO_ERROR_NOT_FOUND, "asset not found");
    return;
  }
  auto bytes = Bytes::adopt(g_bytes_new(asset->body.data(), asset->body.size()));
  auto stream = Ref<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = Ref<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->body.size())));
  webkit_uri_scheme_response_set_content_type(response.get(), asset->mime_type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ---------------------------------------------------------------- standard menu

struct MenuActions {
  static void quit(WindowImpl& w) { w.backend->host_->request_exit(0); }
  static void close(WindowImpl& w) { gtk_window_close(w.gtk_window()); }
  static void minimize(WindowImpl& w) { gtk_window_iconify(w.gtk_window()); }
  static void zoom(WindowImpl& w) {
    if (gtk_window_is_maximized(w.gtk_window())) {
      gtk_window_unmaximize(w.gtk_window());
    } else {
      gtk_window_maximize(w.gtk_window());
    }
  }
  static void fullscreen(WindowImpl& w) {
    GdkWindow* gdk = gtk_widget_get_window(w.window.get());
    const bool on = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
    if (on) {
      gtk_window_unfullscreen(w.gtk_window());
    } else {
      gtk_window_fullscreen(w.gtk_window());
    }
  }
  static void hide(WindowImpl& w) { gtk_window_iconify(w.gtk_window()); }
  static void about(WindowImpl& w) {
    const Context& ctx = w.backend->host_->context();
    const std::string version = ctx.package.version.to_string();
    gtk_show_about_dialog(w.gtk_window(), "program-name", ctx.package.name.c_str(), "version",
                          version.c_str(), "comments", ctx.package.description.c_str(), nullptr);
  }
  template <const char* Command>
  static void edit(WindowImpl& w) {
    webkit_web_view_execute_editing_command(w.view(), Command);
  }
};

constexpr char edit_undo[] = WEBKIT_EDITING_COMMAND_UNDO;
constexpr char edit_redo[] = WEBKIT_EDITING_COMMAND_REDO;
constexpr char edit_cut[] = WEBKIT_EDITING_COMMAND_CUT;
constexpr char edit_copy[] = WEBKIT_EDITING_COMMAND_COPY;
constexpr char edit_paste[] = WEBKIT_EDITING_COMMAND_PASTE;
constexpr char edit_select_all[] = WEBKIT_EDITING_COMMAND_SELECT_ALL;

void on_menu_item(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<MenuItem*>(data);
  item->action(*item->window);
}

GtkWidget* GtkBackend::standard_menu_bar(WindowImpl& w) {
  using Action = void (*)(WindowImpl&);
  GtkWidget* bar = gtk_menu_bar_new();
  auto submenu = [&](const std::string& title) {
    GtkWidget* top = gtk_menu_item_new_with_label(title.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    return menu;
  };
  auto item = [&](GtkWidget* menu, const std::string& label, Action action) {
    GtkWidget* widget = gtk_menu_item_new_with_label(label.c_str());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    w.menu_items.push_back(std::make_unique<MenuItem>(MenuItem{&w, action}));
    w.connections.push_back(connect<&on_menu_item>(widget, "activate", w.menu_items.back().get()));
  };
  auto separator = [](GtkWidget* menu) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  };
  const std::string product = host_->context().package.name.empty()
                                  ? std::string("Application")
                                  : host_->context().package.name;

  GtkWidget* app_menu = submenu(product);
  item(app_menu, "About " + product, &MenuActions::about);
  separator(app_menu);
  item(app_menu, "Hide " + product, &MenuActions::hide);
  separator(app_menu);
  item(app_menu, "Quit " + product, &MenuActions::quit);

  GtkWidget* file = submenu("File");
  item(file, "Close Window", &MenuActions::close);

  GtkWidget* edit = submenu("Edit");
  item(edit, "Undo", &MenuActions::edit<edit_undo>);
  item(edit, "Redo", &MenuActions::edit<edit_redo>);
  separator(edit);
  item(edit, "Cut", &MenuActions::edit<edit_cut>);
  item(edit, "Copy", &MenuActions::edit<edit_copy>);
  item(edit, "Paste", &MenuActions::edit<edit_paste>);
  item(edit, "Select All", &MenuActions::edit<edit_select_all>);

  GtkWidget* view = submenu("View");
  item(view, "Toggle Full Screen", &MenuActions::fullscreen);

  GtkWidget* window = submenu("Window");
  item(window, "Minimize", &MenuActions::minimize);
  item(window, "Zoom", &MenuActions::zoom);
  separator(window);
  item(window, "Close Window", &MenuActions::close);

  GtkWidget* help = submenu("Help");
  item(help, "About " + product, &MenuActions::about);
  return bar;
}

}  // namespace

std::shared_ptr<Backend> make_backend() { return std::make_shared<GtkBackend>(); }

}  // namespace shell::gtk

namespace shell {

std::expected<int, std::string> Builder::run(Context context) {
  return run_with(std::move(context), gtk::make_backend());
}

}  // namespace shell

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds: the font configuration library and the JavaScript engine keep process-wide
// caches that are never freed; they are not leaks of this program. Nothing of GLib or GTK is
// listed, so a leaked object of ours still shows.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}
#endif
