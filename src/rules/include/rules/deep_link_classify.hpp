// Classification of the application's deep links: which kind a link is and which hub URL it
// stands for.
//
// Pure functions of the parsed link and the build settings; any thread may call them. Every
// target they return is an https URL on the hub host, owned by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <url/url.hpp>

namespace rules {

enum class DeepLinkKind : std::uint8_t { sign_in, activity, open };

struct DeepLink {
  DeepLinkKind kind;
  url::Url target;
};

// zelhub://auth/sso?token=..[&returnTo=..]: the sign-in completion URL
// hub origin + "/desktop/sso?token=..&returnTo=..", or nothing without a valid token. The last
// "returnTo" pair decides the return path; an invalid or missing one means "/".
std::optional<url::Url> sign_in_link_target(const url::Url& link);

// hub://open?path=<in-app target>: the target resolved against the hub origin, or nothing.
std::optional<url::Url> open_link_target(const url::Url& link);

// The sign-in link first; a link of that shape without a valid token falls through to the
// activity link and then the open link rules. Nothing when no kind accepts the link.
std::optional<DeepLink> classify_deep_link(const url::Url& link);

// "sign-in", "activity" or "open"; a static string.
std::string_view to_string(DeepLinkKind kind) noexcept;

}  // namespace rules
