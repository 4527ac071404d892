#include "program/navigation_guard.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <shell/handles.hpp>
#include <shell/opener.hpp>
#include <shell/runtime.hpp>
#include <url/utf8.hpp>

#include "program/launch_limit.hpp"
#include "program/logging.hpp"
#include "program/sign_in.hpp"
#include "rules/navigation_decision.hpp"

namespace program {
namespace {

constexpr std::string_view url_placeholder = "@HANDOFF_URL@";

void append_unicode_escape(std::string& out, std::uint32_t unit) {
  constexpr char hex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
}

// The job of a cancelled sign-in navigation; runs on the async runtime.
void run_handoff_job(const shell::WebView& view, const std::string& url_text) {
  desktop::log_info("event=browser_handoff_queued");

  if (auto script = handoff_script(url_text)) {
    auto posted = view.run_on_main_thread([view, script = std::move(*script)] {
      if (!view.eval(script)) desktop::log_error("event=browser_handoff_ui_failed");
    });
    if (!posted) desktop::log_error("event=browser_handoff_dispatch_failed");
  }

  // The browser is asked without waiting for the panel; the panel's time-out is the only notice
  // of a failure here. The hand-off is recorded first, so the browser's return finds it.
  const shell::App app = view.app();
  record_sign_in_handoff(app);
  if (!app || !shell::Opener(app).open_url(url_text))
    desktop::log_error("event=browser_open_failed");
}

void run_external_job(const shell::WebView& view, const std::string& url_text) {
  const shell::App app = view.app();
  if (!app || !shell::Opener(app).open_url(url_text)) {
    desktop::log_error("event=external_browser_open_failed");
  }
}

// Spawns `job(view, url_text)` on the runtime of the view's application. Without a running
// application there is nobody to hand the URL to, and the job is dropped.
template <class Job>
void spawn_job(const shell::WebView& view, std::string url_text, Job job) {
  const shell::App app = view.app();
  if (!app) return;
  (void)app.runtime().spawn([view, url_text = std::move(url_text), job] { job(view, url_text); });
}

// Whether the browser may be launched for this navigation now. Launches no person asked for
// are limited (LaunchLimit); the first one dropped in an interval schedules the one Warn line
// that counts them all when the interval ends.
bool may_launch(const shell::WebView& view, const std::shared_ptr<LaunchLimit>& limit,
                const shell::NavigationInfo& info) {
  // Where the platform cannot tell a person's click (macOS, whose seam puts only the top frame's
  // navigations to the guard), nothing is held back rather than every click.
  if (!info.gesture_known) return true;
  const auto now = LaunchLimit::Clock::now();
  const LaunchLimit::Decision decision = limit->admit(now, info.user_gesture);
  if (decision.report_at) {
    if (const shell::App app = view.app()) {
      (void)app.runtime().after(*decision.report_at - now, [limit] {
        if (const std::uint64_t dropped = limit->take_dropped(); dropped > 0)
          desktop::log_warn("event=browser_launches_dropped count=" + std::to_string(dropped));
      });
    }
  }
  return decision.launch;
}

bool on_navigation(const std::shared_ptr<LaunchLimit>& limit, shell::WebView view,
                   const url::Url& target, const shell::NavigationInfo& info) {
  switch (rules::decide_navigation(target)) {
    case rules::NavigationDecision::allow:
      return true;
    case rules::NavigationDecision::handoff:
      // Whatever the frame: hub pages start sign-in by script as well as by links and
      // redirects, and the platform cannot name a script's frame before the request leaves.
      if (may_launch(view, limit, info)) spawn_job(view, target.href(), run_handoff_job);
      return false;
    case rules::NavigationDecision::external:
      // Only the top-level document's links leave for the browser. A navigation of a frame not
      // known yet, that no person started, goes ahead: the shell asks again, as the top
      // frame's, before anything of it is shown there, and a frame's own page loads in the frame.
      if (info.frame == shell::NavigationFrame::unknown && !info.user_gesture) return true;
      if (may_launch(view, limit, info)) spawn_job(view, target.href(), run_external_job);
      return false;
    case rules::NavigationDecision::cancel:
      // The sign-in panel answers through links of the app's own scheme, which stay cancelled.
      (void)answer_sign_in_prompt(view, target, info);
      return false;
  }
  return false;
}

}  // namespace

std::optional<std::string> script_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const url::Utf8Step step = url::decode_utf8(text.substr(i));
    if (!step.valid) return std::nullopt;
    const std::uint32_t code = step.code_point;
    switch (code) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        append_unicode_escape(out, code);
        break;
      default:
        if (code < 0x20) {
          append_unicode_escape(out, code);
        } else {
          out.append(text.substr(i, step.length));
        }
    }
    i += step.length;
  }
  out += '"';
  return out;
}

std::optional<std::string> handoff_script(std::string_view url_text) {
  auto literal = script_string_literal(url_text);
  if (!literal) return std::nullopt;
  std::string script(handoff_script_template);
  const auto at = script.rfind(url_placeholder);
  if (at == std::string::npos) return std::nullopt;
  script.replace(at, url_placeholder.size(), *literal);
  return script;
}

shell::Plugin navigation_guard() {
  shell::Plugin plugin;
  plugin.name = std::string(navigation_guard_name);
  plugin.on_navigation = [limit = std::make_shared<LaunchLimit>()](
                             shell::WebView view, const url::Url& target,
                             const shell::NavigationInfo& info) {
    return on_navigation(limit, std::move(view), target, info);
  };
  return plugin;
}

}  // namespace program
