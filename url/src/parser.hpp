// The basic URL parser (private to the library). Pure; any thread may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "url/url.hpp"

namespace url {

// The basic URL parser's states, named as in the standard.
enum class State : std::uint8_t {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  hostname,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

class Parser {
public:
  // The basic URL parser without url or state override: a new URL, or nullopt on failure.
  static std::optional<Url> parse(std::string_view input, const Url* base);
  // The basic URL parser with url and state override (the setters). Returns false where the
  // standard returns failure; `url` may then be partly modified, as the standard specifies.
  static bool parse_with_override(std::string_view input, Url& url, State state_override);

private:
  class Machine;
};

}  // namespace url
