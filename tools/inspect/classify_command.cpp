#include <optional>

#include <url/url.hpp>

#include "output.hpp"
#include "rules/navigation_decision.hpp"
#include "rules/url_predicates.hpp"
#include "subcommands.hpp"

namespace inspect {

// Per URL: the four predicates and the navigation guard's decision. A text that does not parse
// is what the guard never lets through: false everywhere and "cancel".
Status run_classify(std::span<const std::string_view> args, Streams io) {
  if (args.empty()) return Status::usage;
  for (std::string_view arg : args) {
    const std::optional<url::Url> parsed = url::Url::parse(arg);
    nlohmann::json line = {{"url", text(arg)}};
    line["href"] = parsed ? text(parsed->href()) : nlohmann::json(nullptr);
    line["is_allowed_app_url"] = parsed && rules::is_allowed_app_url(*parsed);
    line["is_desktop_auth_start_url"] = parsed && rules::is_desktop_auth_start_url(*parsed);
    line["is_desktop_auth_login_url"] = parsed && rules::is_desktop_auth_login_url(*parsed);
    line["should_open_in_system_browser"] = parsed && rules::should_open_in_system_browser(*parsed);
    line["navigation"] = text(rules::to_string(parsed ? rules::decide_navigation(*parsed)
                                                      : rules::NavigationDecision::cancel));
    write_line(io.out, line);
  }
  return Status::ok;
}

}  // namespace inspect
