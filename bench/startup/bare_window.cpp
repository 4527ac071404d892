// The baseline for the start-up benchmark: one GTK window with one WebKitGTK web view that loads
// the hub's desktop entry page, reached the way the app reaches it in non-release builds
// (VORNIX_TEST_PROXY, VORNIX_TEST_CA), with web content in WebKit's sandbox when bubblewrap is
// installed, as any web view should run it. Nothing else: no tray, no services, no IPC bridge.
// Closing the window ends the process with status 0.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdlib>
#include <string>

namespace {

constexpr std::array test_hosts{"hub.vornix.test", "vornix.test", "other.vornix.test", "elsewhere.test"};

void on_destroy(GtkWidget*, gpointer) noexcept { gtk_main_quit(); }

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_new();
  if (gchar* bwrap = g_find_program_in_path("bwrap"); bwrap != nullptr) {
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    g_free(bwrap);
  }
  if (const char* proxy = std::getenv("VORNIX_TEST_PROXY"); proxy != nullptr && *proxy != '\0') {
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy, nullptr);
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_context_get_website_data_manager(context), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
  }
  if (const char* ca = std::getenv("VORNIX_TEST_CA"); ca != nullptr && *ca != '\0') {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(ca, &error);
    if (certificate == nullptr) {
      g_printerr("bare-window: cannot read %s: %s\n", ca, error->message);
      g_error_free(error);
      return 1;
    }
    for (const char* host : test_hosts) {
      webkit_web_context_allow_tls_certificate_for_host(context, certificate, host);
    }
    g_object_unref(certificate);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);

  const char* url = argc > 1 ? argv[1] : "https://hub.vornix.test/desktop";
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
