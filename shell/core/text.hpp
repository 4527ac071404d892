// Small text helpers of shell core (the standard library here has no std::format).
#pragma once

#include <string>
#include <string_view>

namespace shell::text {

// Concatenates the pieces.
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  out.reserve((std::string_view(parts).size() + ... + 0));
  (out.append(std::string_view(parts)), ...);
  return out;
}

}  // namespace shell::text
