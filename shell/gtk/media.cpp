#include "media.hpp"

#include <utility>
#include <vector>

#include "gobject.hpp"
#include "results.hpp"

namespace shell::gtk {

struct Media::Record {
  Media* owner = nullptr;
  std::string label;
  GtkWindow* window = nullptr;  // owned by the window's record; this one goes with it
  WebKitWebView* view = nullptr;
  GtkWidget* bar = nullptr;
  GtkWidget* text = nullptr;
  GtkWidget* deny = nullptr;
  std::string title;  // the window's own title, without the in-use note
  MediaKinds live;
  std::vector<Connection> connections;
};

struct Media::Handlers {
  // The engine's capture requests go to shell core, which answers at once or after the prompt.
  // Any other permission request keeps the engine's own answer (refused).
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                        gpointer data) {
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
    auto& w = *static_cast<Record*>(data);
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    MediaKinds kinds;
    kinds.screen = webkit_user_media_permission_is_for_display_device(media) != FALSE;
    if (!kinds.screen) {
      kinds.camera = webkit_user_media_permission_is_for_video_device(media) != FALSE;
      kinds.microphone = webkit_user_media_permission_is_for_audio_device(media) != FALSE;
    }
    auto held = Ref<WebKitPermissionRequest>::share(request);
    w.owner->host_.on_media_request(w.label, kinds, [held](bool allowed) {
      if (allowed) {
        webkit_permission_request_allow(held.get());
      } else {
        webkit_permission_request_deny(held.get());
      }
    });
    return TRUE;
  }

  static void on_response(GtkInfoBar*, gint response, gpointer data) {
    auto& w = *static_cast<Record*>(data);
    const MediaPromptAnswer answer = response == GTK_RESPONSE_ACCEPT   ? MediaPromptAnswer::allow
                                     : response == GTK_RESPONSE_REJECT ? MediaPromptAnswer::deny
                                                                       : MediaPromptAnswer::dismissed;
    close_bar(w);
    // Shell core may show the next request's prompt from here.
    w.owner->host_.on_media_prompt_answer(w.label, answer);
  }

  // A new document, or none: what the old one asked is withdrawn.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto& w = *static_cast<Record*>(data);
    w.owner->host_.on_media_requests_withdrawn(w.label);
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer data) {
    auto& w = *static_cast<Record*>(data);
    w.owner->host_.on_media_requests_withdrawn(w.label);
  }

  static void on_capture_state(GObject*, GParamSpec*, gpointer data) {
    auto& w = *static_cast<Record*>(data);
    MediaKinds live;
    live.camera =
        webkit_web_view_get_camera_capture_state(w.view) == WEBKIT_MEDIA_CAPTURE_STATE_ACTIVE;
    live.microphone =
        webkit_web_view_get_microphone_capture_state(w.view) == WEBKIT_MEDIA_CAPTURE_STATE_ACTIVE;
    live.screen =
        webkit_web_view_get_display_capture_state(w.view) == WEBKIT_MEDIA_CAPTURE_STATE_ACTIVE;
    if (live == w.live) return;
    w.live = live;
    gtk_window_set_title(w.window, media_in_use_title(w.title, live).c_str());
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto& w = *static_cast<Record*>(data);
    Media* owner = w.owner;
    // The connections go with the record; GLib allows disconnecting inside an emission.
    owner->records_.erase(w.label);
  }

  static void close_bar(Record& w) {
    if (!gtk_widget_get_visible(w.bar)) return;
    const bool had_focus = gtk_widget_has_focus(w.deny) || gtk_container_get_focus_child(
                                                               GTK_CONTAINER(w.bar)) != nullptr;
    gtk_widget_hide(w.bar);
    if (had_focus) gtk_widget_grab_focus(GTK_WIDGET(w.view));
  }
};

Media::Media(BackendHost& host, bool mock_devices) : host_(host), mock_devices_(mock_devices) {}

Media::~Media() {
  for (auto& [label, record] : records_) record->connections.clear();
}

void Media::apply_settings(WebKitSettings* settings) const {
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  if (mock_devices_) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
}

void Media::attach(const std::string& label, GtkWindow* window, GtkBox* box, WebKitWebView* view) {
  auto record = std::make_unique<Record>();
  Record* w = record.get();
  w->owner = this;
  w->label = label;
  w->window = window;
  w->view = view;
  const char* title = gtk_window_get_title(window);
  w->title = title != nullptr ? title : "";

  GtkWidget* bar = gtk_info_bar_new();
  w->bar = bar;
  gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_QUESTION);
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(bar), TRUE);
  w->text = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(w->text), TRUE);
  gtk_label_set_xalign(GTK_LABEL(w->text), 0);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), w->text);
  gtk_widget_show(w->text);
  // Alt+A and Alt+D answer wherever the focus is; the bar's buttons are named for screen readers
  // by their labels.
  GtkWidget* allow = gtk_info_bar_add_button(GTK_INFO_BAR(bar), "_Allow", GTK_RESPONSE_ACCEPT);
  w->deny = gtk_info_bar_add_button(GTK_INFO_BAR(bar), "_Deny", GTK_RESPONSE_REJECT);
  gtk_widget_set_tooltip_text(allow, "Allow this request and remember the answer");
  gtk_widget_set_tooltip_text(w->deny, "Deny this request and remember the answer");
  // Shown only while it asks: the window's show_all passes it by.
  gtk_widget_set_no_show_all(bar, TRUE);
  gtk_box_pack_start(box, bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(box, bar, 1);

  auto& c = w->connections;
  c.push_back(connect<&Handlers::on_permission_request>(view, "permission-request", w));
  c.push_back(connect<&Handlers::on_response>(bar, "response", w));
  c.push_back(connect<&Handlers::on_load_changed>(view, "load-changed", w));
  c.push_back(connect<&Handlers::on_web_process_terminated>(view, "web-process-terminated", w));
  for (const char* state : {"notify::camera-capture-state", "notify::microphone-capture-state",
                            "notify::display-capture-state"}) {
    c.push_back(connect<&Handlers::on_capture_state>(view, state, w));
  }
  c.push_back(connect<&Handlers::on_destroy>(window, "destroy", w));
  records_[label] = std::move(record);
}

Result Media::show(std::string_view label, std::string_view text) {
  auto it = records_.find(label);
  if (it == records_.end()) return std::unexpected(missing("window"));
  Record& w = *it->second;
  gtk_label_set_text(GTK_LABEL(w.text), std::string(text).c_str());
  gtk_widget_show(w.bar);
  // The keyboard goes to the question; Deny has it, so a key meant for the page allows nothing.
  gtk_widget_grab_focus(w.deny);
  return {};
}

void Media::hide(std::string_view label) {
  auto it = records_.find(label);
  if (it != records_.end()) Handlers::close_bar(*it->second);
}

}  // namespace shell::gtk
