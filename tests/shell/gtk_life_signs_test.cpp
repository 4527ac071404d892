// A page whose script never returns, in a window nobody touches, is found by the shell's probes
// of its web content, ended and loaded again; a page held by a script dialog that waits on a
// person is not, however long the person takes. A real window and web process, with the probe
// interval and the hang limit shortened. Needs a display: run through run_gui.sh.
#include <shell/gtk/backend.hpp>
#include <shell/shell.hpp>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "page_context.hpp"

namespace {

using namespace std::chrono_literals;

// Ready, then an alert; once it is answered, a report and a script that never returns.
constexpr std::string_view index_html = R"(<!doctype html><html><body><script>
const report = (r) => { location.href = 'https://report.test/?r=' + encodeURIComponent(r); };
report('ready');
setTimeout(() => {
  alert('waiting on a person');
  report('answered');
  setTimeout(() => { for (;;) {} }, 100);
}, 100);
</script></body></html>)";

// Short rounds; a hang limit that still gives a web process time to start on a loaded machine
// (one that has not answered by then is ended as hung); and a person who takes three times that
// to answer.
constexpr auto probe_interval = 100ms;
constexpr auto hang_limit = 5s;
constexpr auto answer_after = 15s;

WebKitWebView* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
    found = find_web_view(GTK_WIDGET(child->data));
  }
  g_list_free(children);
  return found;
}

struct Dialogs {
  std::vector<std::string> shown;  // the messages, in order
};

gboolean close_dialog(gpointer data) {
  auto* dialog = static_cast<WebKitScriptDialog*>(data);
  webkit_script_dialog_close(dialog);
  webkit_script_dialog_unref(dialog);
  return G_SOURCE_REMOVE;
}

// The person: reads the dialog and answers it a while later.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  static_cast<Dialogs*>(data)->shown.emplace_back(webkit_script_dialog_get_message(dialog));
  g_timeout_add(static_cast<guint>(std::chrono::milliseconds(answer_after).count()), close_dialog,
                webkit_script_dialog_ref(dialog));
  return TRUE;
}

TEST(LifeSigns, AHungPageNobodyTouchesIsEndedAndReloadedButOneWaitingOnADialogIsNot) {
  std::vector<std::string> reports;
  std::vector<std::string> ends;
  Dialogs dialogs;
  shell::Builder builder;
  builder.web_process_probe_interval(probe_interval).web_process_hang_limit(hang_limit);
  builder.on_web_process_ended([&](const shell::WebView&, shell::WebProcessEnd reason,
                                   bool reloaded) {
    ends.push_back(std::string(shell::to_string(reason)) + (reloaded ? " reloaded" : " left"));
  });
  shell::Plugin guard;
  guard.name = "guard";
  guard.on_navigation = [&](shell::WebView view, const url::Url& target,
                            const shell::NavigationInfo&) {
    if (target.host() != "report.test") return target.scheme() == "app";
    for (const auto& [key, value] : url::urlencoded_parse(target.query().value_or(""))) {
      if (key == "r") reports.push_back(value);
    }
    // The page loaded again after its hang: the end of the run.
    if (reports.size() == 3) view.app().exit(0);
    return false;
  };
  builder.plugin(std::move(guard));
  builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
    app.runtime().after(std::chrono::seconds(90), [app] { app.exit(99); });
    GList* toplevels = gtk_window_list_toplevels();
    WebKitWebView* view = nullptr;
    for (GList* t = toplevels; t != nullptr && view == nullptr; t = t->next) {
      view = find_web_view(GTK_WIDGET(t->data));
    }
    g_list_free(toplevels);
    if (view == nullptr) return std::unexpected("no web view");
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), &dialogs);
    return {};
  });
  auto status = builder.run(test_support::page_context("app.vornix.hub.desktop.lifesignstest",
                                                       {{"/index.html", index_html}}),
                            shell::gtk::make_backend());
  ASSERT_TRUE(status.has_value()) << status.error();
  ASSERT_EQ(*status, 0) << "the hung page was never loaded again";
  EXPECT_EQ(dialogs.shown, std::vector<std::string>{"waiting on a person"});
  // Answered after the wait with its page still there, then ended for the hang and reloaded.
  EXPECT_EQ(reports, (std::vector<std::string>{"ready", "answered", "ready"}));
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends.front(), "hung reloaded");
}

}  // namespace
