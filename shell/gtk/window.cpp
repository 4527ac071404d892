#include "window.hpp"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include <shell/log.hpp>
#include <shell/services.hpp>

#include "asset_scheme.hpp"
#include "bridge.hpp"
#include "downloads.hpp"
#include "drops.hpp"
#include "life_signs.hpp"
#include "engine_settings.hpp"
#include "gobject.hpp"
#include "media.hpp"
#include "menu.hpp"
#include "paste.hpp"
#include "results.hpp"
#include "tray.hpp"
#include "webkit_owners.hpp"
#include "window_controls.hpp"

namespace shell::gtk {
namespace {

constexpr std::string_view log_target = "shell::gtk";

// Brings the window to the front. With the activation token of the launch that asked for it,
// the desktop lets it come forward (Wayland's xdg-activation through the display's startup
// notification id; X11's startup notification, whose id also carries the launch's time). Without
// one the desktop may keep it behind, so the window asks for attention as well until it has the
// focus.
void present(GtkWindow* window, const std::string& token) {
  if (!token.empty()) {
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
      gdk_wayland_display_set_startup_notification_id(display, token.c_str());
    } else {
      gtk_window_set_startup_id(window, token.c_str());
    }
#else
    gtk_window_set_startup_id(window, token.c_str());
#endif
  }
  gtk_window_present(window);
  if (token.empty() && !gtk_window_is_active(window)) gtk_window_set_urgency_hint(window, TRUE);
}

}  // namespace

struct Windows::Record {
  Windows* owner = nullptr;
  std::string label;
  Ref<GtkWidget> window;
  Ref<GtkWidget> webview;
  std::unique_ptr<Bridge> bridge;  // after the web view: goes first
  std::unique_ptr<ImagePaste> paste;
  std::unique_ptr<DropGuard> drops;
  std::unique_ptr<LifeSigns> life;  // answers shell core's probes
  std::unique_ptr<StandardMenu> menu;
  std::unique_ptr<WindowControls> controls;  // keys, zoom, find bar, print, kept state
  std::optional<url::Url> committed;
  // Request URIs of navigations a person started, until their response is decided.
  std::deque<std::string> gesture_uris;
  bool minimized = false;
  bool destroyed = false;
  // After the refs, so connections go first when the window is torn down.
  std::vector<Connection> connections;

  WebKitWebView* view() const { return WEBKIT_WEB_VIEW(webview.get()); }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window.get()); }
  BackendHost& host() const { return owner->host_; }
};

// The toolkit's signals of one window and its web view; `data` is the window's record.
struct Windows::Handlers {
  // Navigation policy. A navigation action does not say which frame it is for, so the hooks
  // are asked with frame `unknown` (with whether a person started it), except for a redirect
  // the top-level document follows, which the web view already reports as its URI. A response
  // does say whether it is the top-level document's: the hooks are asked again then, with
  // frame `top`, and a sub-frame's response is never theirs. See docs/architecture.md.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto& w = *static_cast<Record*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      decide_response(w, WEBKIT_RESPONSE_POLICY_DECISION(decision));
      return TRUE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const bool new_window = type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
    const bool allowed = decide(w, action, new_window);
    // A request for a new window never opens one: the hooks have seen it, nothing else happens.
    if (allowed && !new_window) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // What a failed policy callback answers: the navigation does not happen.
  static gboolean refuse(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType,
                         gpointer) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    (void)decide(*static_cast<Record*>(data), action, true);
    return nullptr;
  }

  static bool decide(Record& w, WebKitNavigationAction* action, bool new_window) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    auto target = url::Url::parse(uri != nullptr ? uri : "");
    if (!target) return false;
    // The engine loading what was dropped onto a page that did not take it.
    if (!new_window && w.drops->refuses(target->href())) return false;
    NavigationInfo info{NavigationFrame::unknown,
                        webkit_navigation_action_is_user_gesture(action) != FALSE};
    if (!new_window && webkit_navigation_action_is_redirect(action)) {
      const char* shown = webkit_web_view_get_uri(w.view());
      if (shown != nullptr && std::string_view(shown) == uri) info.frame = NavigationFrame::top;
    }
    const bool allowed = w.host().on_navigation(w.label, *target, info);
    if (allowed && info.user_gesture && !new_window) {
      if (w.gesture_uris.size() >= 8) w.gesture_uris.pop_front();
      w.gesture_uris.emplace_back(uri);
    }
    return allowed;
  }

  static bool took_gesture(Record& w, std::string_view uri) {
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

  static void decide_response(Record& w, WebKitResponsePolicyDecision* response) {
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
    if (!target || !w.host().on_navigation(w.label, *target, {NavigationFrame::top, gesture})) {
      webkit_policy_decision_ignore(decision);
      return;
    }
    if (!download) {
      webkit_policy_decision_use(decision);
      return;
    }
    // Saved only when a person asked for it from a page the program trusts with downloads.
    if (gesture && w.committed && w.host().allows_download(w.label, *w.committed)) {
      w.owner->downloads_.approve(w.view(), std::string(uri_text));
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
    auto& w = *static_cast<Record*>(data);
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
    report_load_failure(w, failing_uri, failure);
    return TRUE;
  }

  static gboolean on_load_failed_tls(WebKitWebView*, const char* failing_uri, GTlsCertificate*,
                                     GTlsCertificateFlags, gpointer data) {
    // Never an exception for the certificate: the load stays failed.
    report_load_failure(*static_cast<Record*>(data), failing_uri, LoadFailure::tls);
    return TRUE;
  }

  // A failed load's callback that fails itself still keeps the engine's error page away.
  static gboolean load_failure_handled(WebKitWebView*, WebKitLoadEvent, const char*, GError*,
                                       gpointer) {
    return TRUE;
  }
  static gboolean tls_failure_handled(WebKitWebView*, const char*, GTlsCertificate*,
                                      GTlsCertificateFlags, gpointer) {
    return TRUE;
  }

  static void report_load_failure(Record& w, const char* failing_uri,
                                  std::optional<LoadFailure> failure) {
    auto target = url::Url::parse(failing_uri != nullptr ? failing_uri : "");
    if (!target) return;
    // A top-level navigation let go while its frame was unknown fails before its response is
    // decided (a foreign host that cannot be reached): the hooks decide it now as the top one's.
    if (!w.host().on_navigation(w.label, *target, {NavigationFrame::top, false})) return;
    if (!failure) return;
    (void)w.owner->post_([host = &w.host(), label = w.label, target = std::move(*target),
                          kind = *failure] { host->on_load_failed(label, target, kind); });
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& w = *static_cast<Record*>(data);
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        w.host().on_page_load(w.label, PageLoadPhase::started);
        break;
      case WEBKIT_LOAD_COMMITTED: {
        // Only a committed document changes what url() reports; provisional URIs never do.
        const char* uri = webkit_web_view_get_uri(view);
        w.committed = url::Url::parse(uri != nullptr ? uri : "");
        break;
      }
      case WEBKIT_LOAD_FINISHED:
        w.host().on_page_load(w.label, PageLoadPhase::finished);
        break;
      default:
        break;
    }
  }

  // Shell core decides what follows (reload, or the program's choice). An end by the API is
  // shell core's own (a hang) and is not reported back.
  static gboolean on_web_process_terminated(WebKitWebView*,
                                            WebKitWebProcessTerminationReason reason,
                                            gpointer data) {
    auto& w = *static_cast<Record*>(data);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return FALSE;
    w.host().on_web_process_ended(w.label, reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                               ? WebProcessEnd::memory
                                               : WebProcessEnd::crashed);
    return FALSE;
  }

  static void on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto& w = *static_cast<Record*>(data);
    w.host().on_web_process_responsive(w.label,
                                       webkit_web_view_get_is_web_process_responsive(view) != FALSE);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto& w = *static_cast<Record*>(data);
    w.host().on_window_event(w.label, WindowEvent{WindowEventKind::close_requested});
    return FALSE;  // not intercepted
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto& w = *static_cast<Record*>(data);
    if (w.destroyed) return;
    w.destroyed = true;
    Windows* owner = w.owner;
    const std::string label = w.label;
    owner->host_.on_window_event(label, WindowEvent{WindowEventKind::destroyed});
    // The record goes once this signal has returned.
    (void)owner->post_([owner, label] {
      auto it = owner->records_.find(label);
      if (it != owner->records_.end() && it->second->destroyed) owner->records_.erase(it);
    });
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto& w = *static_cast<Record*>(data);
    w.minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    w.controls->on_window_state(*event);
    return FALSE;
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto& w = *static_cast<Record*>(data);
    w.controls->on_configure();
    w.host().on_window_event(w.label, WindowEvent{WindowEventKind::resized});
    return FALSE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto& w = *static_cast<Record*>(data);
    gtk_window_set_urgency_hint(w.gtk_window(), FALSE);  // it has the user's attention now
    w.host().on_window_event(w.label, WindowEvent{WindowEventKind::focused});
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto& w = *static_cast<Record*>(data);
    w.host().on_window_event(w.label, WindowEvent{WindowEventKind::unfocused});
    return FALSE;
  }

  // Before the focused widget sees it: the keys shell core gives the window a meaning.
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    return static_cast<Record*>(data)->controls->on_key(*event) ? TRUE : FALSE;
  }
};

Windows::Windows(BackendHost& host, WebKitWebContext* context, const AssetScheme& assets,
                 Downloads& downloads, Post post)
    : host_(host),
      context_(context),
      assets_(assets),
      downloads_(downloads),
      post_(std::move(post)) {}

Windows::~Windows() {
  close_all();
}

void Windows::close_all() {
  for (auto& [label, w] : records_) {
    w->connections.clear();
    if (!w->destroyed) gtk_widget_destroy(w->window.get());
  }
  records_.clear();
}

Windows::Record* Windows::live(std::string_view label) const {
  auto it = records_.find(label);
  if (it == records_.end() || it->second->destroyed) return nullptr;
  return it->second.get();
}

Result Windows::create(const WindowConfig& config) {
  if (live(config.label) != nullptr) {
    return std::unexpected(Error::make(ErrorCode::invalid_argument, "label in use"));
  }
  auto record = std::make_unique<Record>();
  record->owner = this;
  record->label = config.label;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  record->window = Ref<GtkWidget>::share(window);  // GTK keeps toplevels; this is our own ref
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
  if (const auto& icon = host_.context().default_window_icon) {
    // Every size there is, so the desktop takes the one that fits its scale.
    std::vector<Ref<GdkPixbuf>> pixbufs;
    pixbufs.push_back(pixbuf_from(*icon));
    for (const Image& larger : host_.context().larger_window_icons) {
      pixbufs.push_back(pixbuf_from(larger));
    }
    GList* list = nullptr;
    for (const auto& pixbuf : pixbufs) {
      if (pixbuf) list = g_list_append(list, pixbuf.get());
    }
    gtk_window_set_icon_list(gw, list);
    g_list_free(list);
  }

  auto settings = Ref<WebKitSettings>::adopt(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), config.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  if (config.user_agent) webkit_settings_set_user_agent(settings.get(), config.user_agent->c_str());
  apply_engine_settings(context_, settings.get());
  if (media_ != nullptr) media_->apply_settings(settings.get());
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                            "settings", settings.get(), "is-ephemeral",
                                            config.incognito ? TRUE : FALSE, nullptr));
  record->webview = sink(view);
  record->bridge = std::make_unique<Bridge>(WEBKIT_WEB_VIEW(view), host_, config.label, post_);
  record->paste = std::make_unique<ImagePaste>(WEBKIT_WEB_VIEW(view));
  record->drops = std::make_unique<DropGuard>(WEBKIT_WEB_VIEW(view));
  if (config.background_color) {
    const auto& c = *config.background_color;
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &rgba);
  }

  record->life = std::make_unique<LifeSigns>(WEBKIT_WEB_VIEW(view));
  record->controls =
      std::make_unique<WindowControls>(host_, config, gw, WEBKIT_WEB_VIEW(view), *record->life);
  record->menu = std::make_unique<StandardMenu>(
      host_, gw, WEBKIT_WEB_VIEW(view),
      [controls = record->controls.get()](WindowAction action) { controls->act(action); });
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), record->menu->bar(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), record->controls->find_bar(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  if (media_ != nullptr) media_->attach(config.label, gw, GTK_BOX(box), WEBKIT_WEB_VIEW(view));

  Record* w = record.get();
  auto& c = record->connections;
  c.push_back(connect<&Handlers::on_decide_policy, &Handlers::refuse>(view, "decide-policy", w));
  c.push_back(connect<&Handlers::on_create>(view, "create", w));
  c.push_back(connect<&Handlers::on_load_changed>(view, "load-changed", w));
  c.push_back(
      connect<&Handlers::on_load_failed, &Handlers::load_failure_handled>(view, "load-failed", w));
  c.push_back(connect<&Handlers::on_load_failed_tls, &Handlers::tls_failure_handled>(
      view, "load-failed-with-tls-errors", w));
  c.push_back(connect<&Handlers::on_web_process_terminated>(view, "web-process-terminated", w));
  c.push_back(connect<&Handlers::on_responsive_changed>(
      view, "notify::is-web-process-responsive", w));
  c.push_back(connect<&Handlers::on_delete>(window, "delete-event", w));
  c.push_back(connect<&Handlers::on_destroy>(window, "destroy", w));
  c.push_back(connect<&Handlers::on_window_state>(window, "window-state-event", w));
  c.push_back(connect<&Handlers::on_configure>(window, "configure-event", w));
  c.push_back(connect<&Handlers::on_focus_in>(window, "focus-in-event", w));
  c.push_back(connect<&Handlers::on_focus_out>(window, "focus-out-event", w));
  c.push_back(connect<&Handlers::on_key_press>(window, "key-press-event", w));
  records_[config.label] = std::move(record);

  if (auto target = assets_.resolve(config.url)) {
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

Result Windows::op(std::string_view label, WindowOp op) {
  Record* w = live(label);
  if (w == nullptr) return std::unexpected(missing("window"));
  switch (op) {
    case WindowOp::show:
      gtk_widget_show(w->window.get());
      break;
    case WindowOp::hide:
      gtk_widget_hide(w->window.get());
      break;
    case WindowOp::unminimize:
      gtk_window_deiconify(w->gtk_window());
      break;
    case WindowOp::focus:
      present(w->gtk_window(), std::exchange(activation_token_, {}));
      break;
    case WindowOp::close:
      gtk_window_close(w->gtk_window());
      break;
  }
  return {};
}

std::expected<bool, Error> Windows::query(std::string_view label, WindowQuery query) const {
  Record* w = live(label);
  if (w == nullptr) return std::unexpected(missing("window"));
  if (query == WindowQuery::visible) return gtk_widget_get_visible(w->window.get()) != FALSE;
  return w->minimized;
}

std::expected<url::Url, Error> Windows::committed_url(std::string_view label) const {
  Record* w = live(label);
  if (w == nullptr) return std::unexpected(missing("web view"));
  if (!w->committed) return std::unexpected(failure("no document has been committed"));
  return *w->committed;
}

Result Windows::navigate(std::string_view label, const url::Url& target) {
  Record* w = live(label);
  if (w == nullptr) return std::unexpected(missing("web view"));
  webkit_web_view_load_uri(w->view(), target.href().c_str());
  return {};
}

Result Windows::eval(std::string_view label, std::string_view script) {
  Record* w = live(label);
  if (w == nullptr) return std::unexpected(missing("web view"));
  webkit_web_view_evaluate_javascript(w->view(), script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

Result Windows::probe(std::string_view label, std::function<void()> answered) {
  Record* w = live(label);
  if (w == nullptr || !w->life) return std::unexpected(missing("web view"));
  w->life->probe(std::move(answered));
  return {};
}

Result Windows::reload(std::string_view label) {
  Record* w = live(label);
  if (w == nullptr) return std::unexpected(missing("web view"));
  webkit_web_view_reload(w->view());
  return {};
}

Result Windows::end_web_process(std::string_view label) {
  Record* w = live(label);
  if (w == nullptr) return std::unexpected(missing("web view"));
  webkit_web_view_terminate_web_process(w->view());
  return {};
}

Result Windows::emit(std::string_view label, std::string_view document, std::string_view channel,
                     const nlohmann::json& payload) {
  Record* w = live(label);
  if (w == nullptr || !w->bridge) return std::unexpected(missing("web view"));
  w->bridge->emit(document, channel, payload);
  return {};
}

}  // namespace shell::gtk
