// A URL parser and serialiser following the WHATWG URL Standard.
//
// Pure values: a url::Url is a plain copyable value with no shared state, so any thread may use
// its own copies. Parsing never throws; failure is an empty optional. Inputs are byte strings in
// UTF-8 and may contain NUL bytes; invalid UTF-8 is read as U+FFFD, as the standard's code-point
// view of such bytes would be. Every function returns values its caller owns.
//
// Parsing time is linear in the input's length. Domains go through ICU's UTS #46 (the system's
// ICU decides the Unicode version); ICU refuses to Punycode-encode a label of more than 1000 code
// points, so a host with such a non-ASCII label fails to parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace url {

using QueryPair = std::pair<std::string, std::string>;
using QueryPairs = std::vector<QueryPair>;

enum class HostKind : std::uint8_t { none, domain, ipv4, ipv6, opaque, empty };

class Url {
public:
  // The basic URL parser without a state override. `base` may be null.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
  // Parses `input` as a reference relative to `base` (itself parsed first).
  static std::optional<Url> parse(std::string_view input, std::string_view base);

  // Components in the standard's internal form.
  const std::string& scheme() const noexcept { return scheme_; }         // no trailing ':'
  const std::string& username() const noexcept { return username_; }
  const std::string& password() const noexcept { return password_; }
  HostKind host_kind() const noexcept { return host_kind_; }
  bool has_host() const noexcept { return host_kind_ != HostKind::none; }
  // The serialised host ("" when the URL has no host or an empty host; IPv6 in brackets).
  const std::string& host_string() const noexcept { return host_; }
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  bool has_opaque_path() const noexcept { return opaque_path_; }
  // The raw query and fragment, without '?' and '#'; nullopt when absent.
  const std::optional<std::string>& query() const noexcept { return query_; }
  const std::optional<std::string>& fragment() const noexcept { return fragment_; }
  bool is_special() const noexcept;

  // The URL API's getters.
  std::string href() const;  // the URL serialiser
  std::string href_without_fragment() const;
  std::string origin() const;  // ASCII serialisation of the origin ("null" for opaque origins)
  std::string protocol() const;
  std::string host() const;      // host[:port]
  std::string hostname() const;  // host_string()
  std::string port_string() const;
  std::string pathname() const;
  std::string search() const;  // "" or "?" + query
  std::string hash() const;    // "" or "#" + fragment

  // The URL API's setters; each follows the standard's setter steps and leaves the URL unchanged
  // where the standard says to ignore the value. set_href returns false (URL unchanged) when the
  // value does not parse.
  bool set_href(std::string_view value);
  void set_protocol(std::string_view value);
  void set_username(std::string_view value);
  void set_password(std::string_view value);
  void set_host(std::string_view value);
  void set_hostname(std::string_view value);
  void set_port(std::string_view value);
  void set_pathname(std::string_view value);
  void set_search(std::string_view value);
  void set_hash(std::string_view value);

  // The query parsed as application/x-www-form-urlencoded (empty when there is no query).
  QueryPairs query_pairs() const;
  // Sets the query to the form-urlencoded serialisation of `pairs` (as URLSearchParams would).
  void set_query_pairs(const QueryPairs& pairs);
  // Appends pairs to the query, keeping what is there (as URLSearchParams.append would).
  void append_query_pairs(const QueryPairs& pairs);

  friend bool operator==(const Url&, const Url&) = default;

private:
  friend class Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::none;
  std::string host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // one element holding the whole path when opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// application/x-www-form-urlencoded parser: percent-decoded bytes are UTF-8 decoded with
// U+FFFD for invalid sequences.
QueryPairs urlencoded_parse(std::string_view input);
// application/x-www-form-urlencoded serialiser (UTF-8): ASCII alphanumerics and *-._ kept,
// space as '+', every other byte percent-encoded with upper-case hex.
std::string urlencoded_serialize(const QueryPairs& pairs);

// Domain to ASCII (UTS #46 through ICU), exposed for tests and tools. `domain` is UTF-8, already
// percent-decoded. With be_strict false (what the host parser uses) an all-ASCII domain never
// fails IDNA and comes back ASCII-lower-cased; nullopt when the result is empty or holds a
// forbidden domain code point. be_strict adds CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

}  // namespace url
