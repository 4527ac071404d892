// libFuzzer target for links and the validators behind them: deep links (classified, then their
// target put through the navigation policy), the in-app target and atom validators, and the
// navigation decision for any URL. Invariants: a deep link's target is an https URL on the hub
// host that loads in place; an accepted atom or in-app target has the accepted shape.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <vornix/build_settings.hpp>

#include "check.hpp"
#include "rules/activity.hpp"
#include "rules/deep_link_classify.hpp"
#include "rules/navigation_decision.hpp"
#include "rules/url_predicates.hpp"
#include "url/url.hpp"

namespace {

bool atom_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

void validators(std::string_view text) {
  if (rules::atom(text)) {
    fuzz::check(!text.empty() && text.size() <= 100, "an atom is 1 to 100 bytes", text);
    for (char c : text) fuzz::check(atom_byte(c), "an atom is letters, digits, - and _", text);
  }
  if (rules::safe_target(text)) {
    fuzz::check(text.size() <= 1500 && text.starts_with('/'),
                "an in-app target is a path of at most 1500 bytes", text);
    for (char c : text)
      fuzz::check(
          c != '#' && c != '%' && c != '\\' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f,
          "an in-app target has no #, %, backslash or control byte", text);
  }
}

void hub_target(const url::Url& target, std::string_view text) {
  fuzz::check(target.scheme() == "https" && target.host_string() == build::hub_host,
              "a deep link leads to the hub host over https", text);
  fuzz::check(rules::decide_navigation(target) == rules::NavigationDecision::allow,
              "a deep link's target loads in place", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  validators(text);

  auto link = url::Url::parse(text);
  if (!link) return 0;
  const auto decision = rules::decide_navigation(*link);
  if (rules::should_open_in_system_browser(*link))
    fuzz::check(decision == rules::NavigationDecision::handoff, "a sign-in URL is handed off",
                text);
  if (const auto activation = rules::activity_link_target(*link)) hub_target(*activation, text);
  if (const auto opened = rules::open_link_target(*link)) hub_target(*opened, text);
  if (const auto sign_in = rules::sign_in_link_target(*link)) hub_target(*sign_in, text);
  if (const auto classified = rules::classify_deep_link(*link))
    hub_target(classified->target, text);
  return 0;
}
