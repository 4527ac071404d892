// What the navigation guard does with a URL a web view is about to load.
//
// A pure function of the parsed URL and the build settings; any thread may call it. The caller
// maps the result to allow or cancel and starts whatever job the result names.
#pragma once

#include <cstdint>
#include <string_view>

#include <url/url.hpp>

namespace rules {

enum class NavigationDecision : std::uint8_t {
  allow,     // load in place: an app URL or the embedded offline page
  handoff,   // cancel, show the sign-in panel and open the URL in the default browser
  external,  // cancel and open the URL in the default browser, without notice
  cancel,    // cancel, nothing else (custom schemes, about:, data:, file:, mailto: ...)
};

// The rules in order: sign-in URL -> handoff; app URL -> allow; the offline page URL exactly
// (no query, no fragment) -> allow; any other http or https URL -> external; else cancel.
NavigationDecision decide_navigation(const url::Url& url) noexcept;

// "allow", "handoff", "external" or "cancel"; a static string.
std::string_view to_string(NavigationDecision decision) noexcept;

}  // namespace rules
