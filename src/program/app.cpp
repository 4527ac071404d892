#include "program/app.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <shell/acl.hpp>
#include <shell/resources.hpp>
#include <shell/services.hpp>
#include <shell/single_instance.hpp>
#include <shell/updater/plugin.hpp>
#include <url/url.hpp>
#include <vornix/build_settings.hpp>

#include "desktop/connection.hpp"
#include "desktop/tray.hpp"
#include "desktop/trusted_window.hpp"
#include "program/context.hpp"
#include "program/logging.hpp"
#include "program/navigation_guard.hpp"
#include "program/sign_in.hpp"

namespace program {
std::expected<void, std::string> setup(const shell::App& app, const Handlers& handlers) {
  desktop::log_info("event=app_start version=" + app.context().package.version.to_string());
  if (!app.web_content_sandboxed()) desktop::log_warn("event=web_sandbox_unavailable");
  if (!app.desktop_services_available()) desktop::log_warn("event=desktop_services_unavailable");
  for (const auto& kind : app.website_data_set_aside()) {
    desktop::log_warn("event=website_data_set_aside store=" + kind);
  }
  if (app.window_settings_damaged()) desktop::log_warn("event=window_settings_reset");

  if (handlers.notification_setup) {
    if (auto done = handlers.notification_setup(app); !done) return done;
  }

  app.manage<desktop::ConnectionState>();
  desktop::arm_connection_timeout(app);

  if (auto tray = desktop::setup(app); !tray) return tray;

  auto* links = app.try_state<shell::DeepLinks>();
  if (links == nullptr) {
    return std::unexpected(
        std::string("cannot read the start-up links: the deep-link service is not registered"));
  }
  manage_sign_in_handoffs(app);
  if (handlers.deep_links) {
    if (const auto& startup = links->startup_links()) handlers.deep_links(app, *startup);
    links->on_links([app_weak = app.weak(),
                     deep_links = handlers.deep_links](const std::vector<url::Url>& urls) {
      const shell::App running(app_weak.lock());
      if (running) deep_links(running, urls);
    });
  }
  return {};
}

shell::Builder assemble(std::vector<std::string> args, Handlers handlers) {
  shell::Builder builder;
  if (handlers.commands) builder.invoke_handler(handlers.commands);
  // Every page call passes the grant table first.
  builder.permission_check(shell::acl::permission_check(std::string(build::asset_origin)));
  // The core command sets the grant table offers the hub pages ("plugin:app|version",
  // "plugin:resources|close"); they have no start-up work, so their place in the order is moot.
  builder.plugin(shell::app_service());
  builder.plugin(shell::resources_service());

  // Services and the program's plug-in, initialised in this order after the shell's own:
  //   1 logging, 2 process, 3 updater, 4 single instance, 5 opener, 6 deep links,
  //   7 notifications for the pages, 8 "zel-navigation-guard".
  builder.plugin(logging_service());
  builder.plugin(shell::process_service());
  builder.plugin(shell::updater::plugin(shell::updater::PluginOptions{
      .limits = {.max_package_bytes = build::update_max_package_bytes,
                 .stall_timeout = std::chrono::seconds(build::update_stall_seconds)}}));
  builder.plugin(shell::single_instance::service(args, [](shell::single_instance::Handover) {
    // A later launch leaves the running instance's windows as they are.
  }));
  builder.plugin(shell::opener_service(shell::OpenerOptions{.open_links_externally = true}));
  builder.plugin(shell::deep_link_service());
  if (handlers.page_notifications) builder.plugin(std::move(*handlers.page_notifications));
  builder.plugin(navigation_guard());

  // The session ends the app (a logout, a service stop, Ctrl+C): it quits as "Quit Vornix"
  // does, and the log says why.
  builder.on_quit_signal([](shell::App&, std::string_view signal) {
    desktop::log_info("event=app_quit_signal signal=" + std::string(signal));
  });
  builder.on_page_load([](const shell::WebView& view, shell::PageLoadPhase phase) {
    desktop::on_page_load(view, phase);
    show_pending_sign_in_prompt(view, phase);
  });
  builder.on_load_failed(desktop::on_load_failed);
  // Ctrl+R and F5; the window's size, maximised state and zoom outlive the run.
  builder.on_reload_request(desktop::on_reload_request);
  builder.keep_window_settings();
  builder.on_web_process_ended(desktop::on_web_process_ended);
  builder.download_policy(desktop::download_allowed);
  builder.media_policy(desktop::media_allowed);
  builder.setup([handlers = std::move(handlers)](shell::App& app) { return setup(app, handlers); });
  builder.args(std::move(args));
  return builder;
}

}  // namespace program
