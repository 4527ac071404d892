#include "program/deep_links.hpp"

#include <memory>
#include <utility>

#include <shell/runtime.hpp>

#include "program/logging.hpp"
#include "program/sign_in.hpp"
#include "rules/deep_link_classify.hpp"

namespace program {
namespace {

constexpr std::string_view main_window_label = "main";

// Main thread.
void bring_main_window_to(const shell::App& app, const url::Url& target) {
  const auto window = app.get_window(main_window_label);
  if (!window) {
    desktop::log_error("event=deep_link_main_window_missing");
    return;
  }
  if (!window->webview().navigate(target)) {
    desktop::log_error("event=deep_link_navigation_failed");
    return;
  }
  desktop::log_info("event=deep_link_navigation_dispatched");
  // The first refusal ends the sequence: a window that cannot be shown is not focused either.
  if (!window->show() || !window->unminimize() || !window->set_focus()) {
    desktop::log_warn("event=deep_link_window_activation_failed");
  }
}

// The deep-link dispatch task; runs on the async runtime. It holds the application weakly, so a
// task left over at shutdown keeps nothing alive.
void dispatch_task(const std::weak_ptr<shell::detail::AppState>& weak, const url::Url& target) {
  const shell::App app(weak.lock());
  if (!app) return;
  desktop::log_info("event=deep_link_queued");
  auto posted = app.run_on_main_thread([weak, target] {
    if (const shell::App running(weak.lock()); running) bring_main_window_to(running, target);
  });
  if (!posted) desktop::log_error("event=deep_link_dispatch_failed");
}

// A sign-in link's task; runs on the async runtime. Only a pending hand-off lets the link
// through at once; otherwise the person is asked on the main thread.
void sign_in_task(const std::weak_ptr<shell::detail::AppState>& weak, const url::Url& target) {
  const shell::App app(weak.lock());
  if (!app) return;
  if (take_sign_in_handoff(app)) {
    dispatch_task(weak, target);
    return;
  }
  auto posted = app.run_on_main_thread([weak, target] {
    if (const shell::App running(weak.lock()); running) ask_to_finish_sign_in(running, target);
  });
  if (!posted) desktop::log_error("event=deep_link_dispatch_failed");
}

}  // namespace

void handle_deep_links(const shell::App& app, const std::vector<url::Url>& links) {
  if (!app) return;
  for (const url::Url& link : links) {
    auto accepted = rules::classify_deep_link(link);
    if (!accepted) continue;
    if (accepted->kind == rules::DeepLinkKind::sign_in) {
      (void)app.runtime().spawn([weak = app.weak(), target = std::move(accepted->target)] {
        sign_in_task(weak, target);
      });
    } else {
      dispatch_deep_link(app, std::move(accepted->target));
    }
  }
}

void dispatch_deep_link(const shell::App& app, url::Url target) {
  if (!app) return;
  (void)app.runtime().spawn(
      [weak = app.weak(), target = std::move(target)] { dispatch_task(weak, target); });
}

}  // namespace program
