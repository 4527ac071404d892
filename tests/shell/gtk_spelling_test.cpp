// Spell checking in a real window: a text field holding a misspelled word gets the engine's
// guesses in its context menu. Needs a display: run through run_gui.sh.
#include <shell/gtk/backend.hpp>
#include <shell/shell.hpp>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "page_context.hpp"
#include "spelling.hpp"

namespace {

using shell::gtk::spelling_candidates;

// Each candidate is a locale name cut at its codeset or modifier. "ca_ES.UTF-8@valencia" and
// "ca_ES@valencia" both come down to "ca_ES", which is kept once, at its first place. "C" and
// "POSIX" name no language and are dropped, so a list of only those gives no candidates.
TEST(Spelling, CandidatesComeFromTheLocaleNamesEachOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> locale_names;
    std::vector<std::string> candidates;
  };
  const Case cases[] = {
      {"LangWithCodeset", {"en_US.UTF-8", "en_US", "en.UTF-8", "en", "C"}, {"en_US", "en"}},
      {"LanguageList", {"de_DE", "de", "fr_CH", "fr", "C"}, {"de_DE", "de", "fr_CH", "fr"}},
      {"Modifier", {"ca_ES.UTF-8@valencia", "ca_ES@valencia", "ca", "C"}, {"ca_ES", "ca"}},
      {"OnlyTheCLocale", {"C"}, {}},
      {"Posix", {"POSIX", "C"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(spelling_candidates(c.locale_names), c.candidates) << c.name;
}

// The selection from 0 to 3 covers the whole of "teh", so a menu opened from the keyboard has the
// misspelled word to work on. The navigation comes last, as it is the test's signal that focus and
// selection are in place.
constexpr std::string_view index_html = R"(<!doctype html><html><body style="margin:0">
<textarea id="t" spellcheck="true" style="width:100%;height:400px;font-size:40px">teh</textarea>
<script>
const t = document.getElementById('t');
t.focus();
t.setSelectionRange(0, 3);
location.href = 'https://report.test/?r=ready';
</script></body></html>)";

// Shared by the navigation hook, the idle callback and the menu handler, which get it as a bare
// pointer: it has to outlive the run, so the test declares it before the builder. `app` is set
// before the idle callback is queued; the mutex guards `guesses` and `shown`.
struct MenuSeen {
  shell::App app;
  std::mutex mutex;
  std::vector<std::string> guesses;
  bool shown = false;
};

// Depth first, stopping at the first web view; nullptr when the tree holds none.
WebKitWebView* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
    found = find_web_view(GTK_WIDGET(child->data));
  }
  // The list is the caller's to free, the widgets in it are not, so `found` stays valid.
  g_list_free(children);
  return found;
}

// Ends the run with status 0 whatever the menu holds; the test judges the guesses afterwards.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer data) {
  auto& seen = *static_cast<MenuSeen*>(data);
  {
    std::lock_guard lock(seen.mutex);
    seen.shown = true;
    // This list belongs to the menu and is not freed here, unlike the one from
    // gtk_container_get_children.
    for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
      auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
      // Other entries are skipped, so a plain item such as Copy can't pass for a guess.
      if (webkit_context_menu_item_get_stock_action(entry) !=
          WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS) {
        continue;
      }
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      const gchar* label = gtk_action_get_label(webkit_context_menu_item_get_action(entry));
      G_GNUC_END_IGNORE_DEPRECATIONS
      if (label != nullptr) seen.guesses.emplace_back(label);
    }
  }
  seen.app.exit(0);
  return TRUE;  // the test's menu: nothing is shown
}

// The keyboard's way to the context menu (Shift+F10, the Menu key): GTK's "popup-menu".
gboolean open_context_menu(gpointer data) {
  auto& seen = *static_cast<MenuSeen*>(data);
  GtkWidget* window = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t != nullptr && window == nullptr; t = t->next) {
    if (find_web_view(GTK_WIDGET(t->data)) != nullptr) window = GTK_WIDGET(t->data);
  }
  g_list_free(toplevels);
  WebKitWebView* view = window != nullptr ? find_web_view(window) : nullptr;
  if (view == nullptr) {
    // Without a view no menu can come, so the run ends at once with its own status instead of
    // waiting for the 60 second limit.
    seen.app.exit(98);
    return G_SOURCE_REMOVE;
  }
  // Connected before the signal below is emitted, or a menu built during the emission would be
  // missed.
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &seen);
  gtk_widget_grab_focus(GTK_WIDGET(view));
  gboolean handled = FALSE;
  g_signal_emit_by_name(view, "popup-menu", &handled);
  return G_SOURCE_REMOVE;
}

TEST(Spelling, AMisspelledWordGetsTheEnginesGuessesInTheContextMenu) {
  MenuSeen seen;
  shell::Builder builder;
  shell::Plugin guard;
  guard.name = "guard";
  guard.on_navigation = [&seen](shell::WebView view, const url::Url& target,
                                const shell::NavigationInfo&) {
    // The page reports by navigating to this host. Returning false cancels the load, so the page
    // keeps its text and selection; the idle callback opens the menu only after this hook has
    // returned.
    if (target.host() == "report.test") {
      seen.app = view.app();
      g_idle_add(open_context_menu, &seen);
      return false;
    }
    return target.scheme() == "app" || target.scheme() == "about";
  };
  builder.plugin(std::move(guard));
  builder.setup([](shell::App& app) -> std::expected<void, std::string> {
    // Keeps a run that gets no report or no menu from hanging.
    app.runtime().after(std::chrono::seconds(60), [app] { app.exit(99); });
    return {};
  });
  auto status = builder.run(test_support::page_context("app.vornix.hub.desktop.spellingtest",
                                                       {{"/index.html", index_html}}),
                            shell::gtk::make_backend());
  ASSERT_TRUE(status.has_value()) << status.error();
  ASSERT_EQ(*status, 0) << "no context menu (98: no web view, 99: no report)";
  std::lock_guard lock(seen.mutex);
  EXPECT_TRUE(seen.shown);
  EXPECT_NE(std::ranges::find(seen.guesses, "the"), seen.guesses.end())
      << "guesses: " << testing::PrintToString(seen.guesses);
}

}  // namespace
