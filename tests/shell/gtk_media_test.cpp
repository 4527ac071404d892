// The GTK backend's media parts in a real window: the standard menu's forget item reaches shell
// core's media module, and the prompt bar waits hidden until it is asked for. Run through
// run_gui.sh (Xvfb, a session bus and private user folders).
#include <shell/gtk/backend.hpp>
#include <shell/platform/folders.hpp>
#include <shell/shell.hpp>

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr const char* app_id = "app.media.guitest";
constexpr const char* forget_label = "Forget Camera, Microphone and Screen Choices";

void collect(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  out.push_back(widget);
  if (GTK_IS_MENU_ITEM(widget)) {
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
      collect(submenu, out);
    }
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child != nullptr; child = child->next) {
      collect(GTK_WIDGET(child->data), out);
    }
    g_list_free(children);
  }
}

// Every widget of the application's windows, menus included, once each (a menu is reached from
// its item and from the popup window that holds it).
std::vector<GtkWidget*> widgets() {
  std::vector<GtkWidget*> out;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t != nullptr; t = t->next) collect(GTK_WIDGET(t->data), out);
  g_list_free(toplevels);
  std::ranges::sort(out);
  out.erase(std::ranges::unique(out).begin(), out.end());
  return out;
}

TEST(GtkMedia, TheForgetItemRemovesTheRememberedAnswersAndThePromptWaitsHidden) {
  const auto folder = shell::platform::data_folder(app_id);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  const auto file = *folder / "media-choices.json";
  std::filesystem::create_directories(*folder);
  std::ofstream(file) << R"({"camera": "allow"})" << "\n";

  shell::Context ctx;
  ctx.identifier = app_id;
  ctx.package.name = "Demo Hub";
  ctx.assets.origin = "app://localhost";
  shell::WindowConfig main;
  main.label = "main";
  main.url = "about:blank";
  main.title = "Demo Hub";
  ctx.windows.push_back(main);

  int items = 0;
  int bars_showing = -1;
  bool removed = false;
  shell::Builder builder;
  builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
    app.runtime().after(90s, [app] { app.exit(99); });
    std::vector<GtkWidget*> forget;
    bars_showing = 0;
    for (GtkWidget* widget : widgets()) {
      if (GTK_IS_INFO_BAR(widget) && gtk_widget_get_visible(widget)) ++bars_showing;
      const char* label =
          GTK_IS_MENU_ITEM(widget) ? gtk_menu_item_get_label(GTK_MENU_ITEM(widget)) : nullptr;
      if (label != nullptr && std::string(label) == forget_label) forget.push_back(widget);
    }
    items = static_cast<int>(forget.size());
    if (!forget.empty()) gtk_menu_item_activate(GTK_MENU_ITEM(forget.front()));
    removed = !std::filesystem::exists(file);
    app.exit(0);
    return {};
  });
  auto status = builder.run(std::move(ctx), shell::gtk::make_backend());
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(items, 1);
  EXPECT_EQ(bars_showing, 0);
  EXPECT_TRUE(removed);
}

}  // namespace
