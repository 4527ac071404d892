#include "rules/navigation_decision.hpp"

#include <vornix/build_settings.hpp>

#include "rules/url_predicates.hpp"

namespace rules {

NavigationDecision decide_navigation(const url::Url& url) noexcept {
  if (should_open_in_system_browser(url)) return NavigationDecision::handoff;
  if (is_allowed_app_url(url)) return NavigationDecision::allow;
  // Byte for byte: the offline page with a query or a fragment is not the offline page.
  if (url.href() == build::offline_page_url) return NavigationDecision::allow;
  if (url.scheme() == "https" || url.scheme() == "http") return NavigationDecision::external;
  return NavigationDecision::cancel;
}

std::string_view to_string(NavigationDecision decision) noexcept {
  switch (decision) {
    case NavigationDecision::allow:
      return "allow";
    case NavigationDecision::handoff:
      return "handoff";
    case NavigationDecision::external:
      return "external";
    case NavigationDecision::cancel:
      return "cancel";
  }
  return "cancel";
}

}  // namespace rules
