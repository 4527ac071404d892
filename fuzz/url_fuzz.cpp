// libFuzzer target for the URL library. Invariants checked on every input:
//  - a parsed URL's href parses again to the same href (and the same URL);
//  - after any setter the URL still serialises to an href that parses back to itself;
//  - parsing against a base never crashes, and its result round-trips too;
//  - form-urlencoded parse, serialise, parse gives the same pairs.
// A broken invariant aborts, which libFuzzer reports with the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace {

void check(bool ok, const char* what, std::string_view a, std::string_view b) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n  first:  %.*s\n  second: %.*s\n", what,
               static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

void check_round_trip(const url::Url& u, const char* what) {
  const std::string href = u.href();
  const auto again = url::Url::parse(href);
  check(again.has_value(), what, href, "(failed to parse)");
  check(again->href() == href, what, href, again->href());
  check(*again == u, what, href, "(same href, different components)");
}

void apply_setter(url::Url& u, unsigned which, std::string_view value) {
  switch (which % 11) {
    case 0: u.set_href(value); break;
    case 1: u.set_protocol(value); break;
    case 2: u.set_username(value); break;
    case 3: u.set_password(value); break;
    case 4: u.set_host(value); break;
    case 5: u.set_hostname(value); break;
    case 6: u.set_port(value); break;
    case 7: u.set_pathname(value); break;
    case 8: u.set_search(value); break;
    case 9: u.set_hash(value); break;
    default: u.append_query_pairs({{std::string(value), std::string(value)}}); break;
  }
}

constexpr std::string_view kBases[] = {
    "https://user:pass@example.com:8080/a/b?q#f", "file:///C:/dir/file", "sc://host/p",
    "data:text/plain,x", "sc:/a/b", "http://[::1]/", "file://server/share/"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto u = url::Url::parse(input)) {
    check_round_trip(*u, "href round trip");
    (void)u->origin();
  }

  // The first byte picks a base and a setter; the rest is the value.
  if (!input.empty()) {
    const auto selector = static_cast<unsigned char>(input[0]);
    const std::string_view rest = input.substr(1);
    const auto base = url::Url::parse(kBases[selector % std::size(kBases)]);
    if (const auto relative = url::Url::parse(rest, &*base)) {
      check_round_trip(*relative, "relative href round trip");
    }
    url::Url target = *base;
    apply_setter(target, selector >> 3, rest);
    check_round_trip(target, "href round trip after a setter");
  }

  // A newline splits the input into a base and a reference.
  if (const auto newline = input.find('\n'); newline != std::string_view::npos) {
    if (const auto base = url::Url::parse(input.substr(0, newline))) {
      if (const auto u = url::Url::parse(input.substr(newline + 1), &*base)) {
        check_round_trip(*u, "href round trip against a parsed base");
      }
    }
  }

  const auto pairs = url::urlencoded_parse(input);
  const auto reparsed = url::urlencoded_parse(url::urlencoded_serialize(pairs));
  check(pairs == reparsed, "urlencoded round trip", input, url::urlencoded_serialize(pairs));
  return 0;
}
