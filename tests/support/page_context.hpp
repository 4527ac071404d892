// A context with one 800x600 window "main" that opens /index.html from the given embedded pages,
// for tests and benchmarks that run a real backend on pages of their own.
#pragma once

#include <shell/shell.hpp>

#include <chrono>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "brotli_text.hpp"

namespace test_support {

inline shell::Context page_context(std::string identifier,
                                   const std::map<std::string, std::string_view>& pages) {
  shell::Context ctx;
  ctx.assets.origin = "app://localhost";
  ctx.identifier = std::move(identifier);
  ctx.package.name = "Larkmoor Hub";
  // The pages reach the bridge by the names the program gives it.
  ctx.identity.bridge_global = "testBridge";
  ctx.identity.bridge_name = "testbridge";
  shell::WindowConfig w;
  w.label = "main";
  w.url = "/index.html";
  w.width = 800;
  w.height = 600;
  ctx.windows.push_back(w);
  for (const auto& [path, text] : pages) ctx.assets.files[path] = compress(text);
  return ctx;
}

// The page reports by navigating to https://report.test/?r=TEXT: TEXT goes to `report` (under
// `mutex`) and the run ends with status 0. Only the test's own app: pages load. A run that never
// reports ends with status 99 after a minute.
inline void report_through_navigation(shell::Builder& builder, std::mutex& mutex,
                                      std::string& report) {
  shell::Plugin guard;
  guard.name = "guard";
  guard.on_navigation = [&mutex, &report](shell::WebView view, const url::Url& target,
                                          const shell::NavigationInfo&) {
    if (target.host() == "report.test") {
      std::lock_guard lock(mutex);
      for (const auto& [key, value] : url::urlencoded_parse(target.query().value_or(""))) {
        if (key == "r") report = value;
      }
      view.app().exit(0);
      return false;
    }
    return target.scheme() == "app" || target.scheme() == "about";
  };
  builder.plugin(std::move(guard));
  builder.setup([](shell::App& app) -> std::expected<void, std::string> {
    app.runtime().after(std::chrono::seconds(60), [app] { app.exit(99); });
    return {};
  });
}

}  // namespace test_support
