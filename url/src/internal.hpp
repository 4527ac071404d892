// Building blocks shared by the parser, the host parser and the form-urlencoded codec.
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"
#include "url/utf8.hpp"

namespace url::detail {

// The percent-encode sets, each a superset of the one before it (except special_query, which
// only adds ' to query).
enum class EncodeSet : std::uint8_t {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
  component,
  form_urlencoded,
};

inline constexpr bool is_ascii_alpha(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
inline constexpr bool is_ascii_hex_digit(char c) noexcept {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline constexpr bool is_ascii_alphanumeric(char c) noexcept {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}
inline constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
inline constexpr int hex_value(char c) noexcept {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the byte `c` is in `set`. Every byte >= 0x80 (a part of a non-ASCII code point in
// UTF-8) is in every set, so encoding byte by byte equals the standard's UTF-8 percent-encode.
bool in_encode_set(unsigned char c, EncodeSet set) noexcept;

// Appends the UTF-8 percent-encoding of `input` under `set` to `out`; with space_as_plus (the
// form-urlencoded serialiser) U+0020 becomes '+'.
void percent_encode_append(std::string& out, std::string_view input, EncodeSet set,
                           bool space_as_plus = false);
std::string percent_encode(std::string_view input, EncodeSet set);

// Percent-decodes bytes: "%XY" with two hex digits becomes one byte, anything else is kept.
std::string percent_decode(std::string_view input);

// Host parsing.
struct Host {
  HostKind kind = HostKind::none;
  std::string serialized;  // the host serialiser's output (IPv6 in brackets)
};
std::optional<Host> parse_host(std::string_view input, bool is_opaque);

// The special schemes and their default ports.
bool is_special_scheme(std::string_view scheme) noexcept;
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

}  // namespace url::detail
