// Validators for the links that point into the hub: atoms, in-app targets of open links, and
// activity links with their activation URL.
//
// Strict allow-lists: a value matches one of the accepted shapes exactly or is refused; nothing
// is repaired. Pure functions of their input and the build settings; any thread may call them.
#pragma once

#include <optional>
#include <string_view>

#include <url/url.hpp>

namespace rules {

// 1 to 100 bytes, each an ASCII letter, digit, '-' or '_'.
bool atom(std::string_view text) noexcept;

// An in-app target: /S/work?item=I, /S/chat, /S/chat?thread=T or /S/tickets/K, with S, I and K
// atoms (S not a reserved first segment) and T 1 to 100 ASCII letters or digits; at most 1500
// bytes, no '#', '%', backslash or control byte.
bool safe_target(std::string_view text) noexcept;

// For a valid activity link (hub://activity with exactly the pairs slug, scope and event, each
// once and valid, in any order), the activation URL hub origin + "/desktop/activate?slug=..&
// scope=..&event=..". Nothing for any other URL. The caller owns the returned URL.
std::optional<url::Url> activity_link_target(const url::Url& url);

}  // namespace rules
