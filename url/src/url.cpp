// url::Url: construction, the URL serialiser, origins, and the URL API's getters and setters.
#include <string>

#include "internal.hpp"
#include "parser.hpp"

namespace url {

namespace detail {

bool is_special_scheme(std::string_view scheme) noexcept {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace detail

namespace {

// A URL cannot have a username/password/port if its host is null or the empty string, or its
// scheme is "file".
bool cannot_have_username_password_port(const Url& url) {
  return !url.has_host() || url.host_kind() == HostKind::empty || url.scheme() == "file";
}

}  // namespace

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  return Parser::parse(input, base);
}

std::optional<Url> Url::parse(std::string_view input, std::string_view base) {
  const auto parsed_base = Parser::parse(base, nullptr);
  if (!parsed_base) return std::nullopt;
  return Parser::parse(input, &*parsed_base);
}

bool Url::is_special() const noexcept { return detail::is_special_scheme(scheme_); }

std::string Url::href_without_fragment() const {
  // 1. Let output be url's scheme and U+003A (:) concatenated.
  std::string output = scheme_ + ":";
  // 2. If url's host is non-null:
  if (has_host()) {
    // 2.1. Append "//" to output.
    output += "//";
    // 2.2. If url includes credentials, then: append username; if password is not the empty
    //      string, append ':' and password; append '@'.
    if (!username_.empty() || !password_.empty()) {
      output += username_;
      if (!password_.empty()) output.append(":").append(password_);
      output += '@';
    }
    // 2.3. Append url's host, serialized, to output.
    output += host_;
    // 2.4. If url's port is non-null, append U+003A (:) followed by url's port, serialized.
    if (port_) output.append(":").append(std::to_string(*port_));
  }
  // 3. If url's host is null, url does not have an opaque path, url's path's size is greater
  //    than 1, and url's path[0] is the empty string, then append "/." to output.
  if (!has_host() && !opaque_path_ && path_.size() > 1 && path_[0].empty()) output += "/.";
  // 4. Append the result of URL path serializing url to output.
  output += pathname();
  // 5. If url's query is non-null, append U+003F (?), followed by url's query, to output.
  if (query_) output.append("?").append(*query_);
  return output;
}

std::string Url::href() const {
  std::string output = href_without_fragment();
  // 6. If exclude fragment is false and url's fragment is non-null, append U+0023 (#),
  //    followed by url's fragment, to output.
  if (fragment_) output.append("#").append(*fragment_);
  return output;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL's origin is that of the URL in its path when that is an HTTP(S) URL.
    const auto path_url = Url::parse(pathname());
    if (path_url && (path_url->scheme_ == "http" || path_url->scheme_ == "https")) {
      return path_url->origin();
    }
    return "null";
  }
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" ||
      scheme_ == "wss") {
    // The serialization of the tuple origin (scheme, host, port).
    std::string output = scheme_;
    output.append("://").append(host_);
    if (port_) output.append(":").append(std::to_string(*port_));
    return output;
  }
  // "file" and every other scheme: an opaque origin.
  return "null";
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::host() const {
  // If url's host is null, return the empty string; if url's port is null, return url's host,
  // serialized; otherwise host, ':' and port.
  if (!has_host()) return {};
  if (!port_) return host_;
  std::string output = host_;
  return output.append(":").append(std::to_string(*port_));
}

std::string Url::hostname() const { return host_; }

std::string Url::port_string() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::pathname() const {
  // The URL path serializer: an opaque path as is; otherwise "/" before each segment.
  if (opaque_path_) return path_.empty() ? std::string() : path_.front();
  std::string output;
  for (const auto& segment : path_) {
    output += '/';
    output += segment;
  }
  return output;
}

std::string Url::search() const {
  if (!query_ || query_->empty()) return {};
  return std::string("?").append(*query_);
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return {};
  return std::string("#").append(*fragment_);
}

bool Url::set_href(std::string_view value) {
  // 1. Let parsedURL be the result of running the basic URL parser on the given value.
  auto parsed = Parser::parse(value, nullptr);
  // 2. If parsedURL is failure, then throw a TypeError (here: leave the URL and report false).
  if (!parsed) return false;
  // 3. Set this's URL to parsedURL.
  *this = std::move(*parsed);
  return true;
}

void Url::set_protocol(std::string_view value) {
  // Basic URL parse the given value, followed by U+003A (:), with this's URL as url and scheme
  // start state as state override.
  std::string input(value);
  input += ':';
  Parser::parse_with_override(input, *this, State::scheme_start);
}

void Url::set_username(std::string_view value) {
  // 1. If this's URL cannot have a username/password/port, then return.
  if (cannot_have_username_password_port(*this)) return;
  // 2. Set the username given this's URL and the given value.
  username_ = detail::percent_encode(utf8_sanitize(value), detail::EncodeSet::userinfo);
}

void Url::set_password(std::string_view value) {
  // 1. If this's URL cannot have a username/password/port, then return.
  if (cannot_have_username_password_port(*this)) return;
  // 2. Set the password given this's URL and the given value.
  password_ = detail::percent_encode(utf8_sanitize(value), detail::EncodeSet::userinfo);
}

void Url::set_host(std::string_view value) {
  // 1. If this's URL has an opaque path, then return.
  if (opaque_path_) return;
  // 2. Basic URL parse the given value with this's URL as url and host state as state override.
  Parser::parse_with_override(value, *this, State::host);
}

void Url::set_hostname(std::string_view value) {
  // 1. If this's URL has an opaque path, then return.
  if (opaque_path_) return;
  // 2. Basic URL parse the given value with this's URL as url and hostname state as state
  //    override.
  Parser::parse_with_override(value, *this, State::hostname);
}

void Url::set_port(std::string_view value) {
  // 1. If this's URL cannot have a username/password/port, then return.
  if (cannot_have_username_password_port(*this)) return;
  // 2. If the given value is the empty string, then set this's URL's port to null.
  if (value.empty()) {
    port_.reset();
    return;
  }
  // 3. Otherwise, basic URL parse the given value with this's URL as url and port state as
  //    state override.
  Parser::parse_with_override(value, *this, State::port);
}

void Url::set_pathname(std::string_view value) {
  // 1. If this's URL has an opaque path, then return.
  if (opaque_path_) return;
  // 2. Empty this's URL's path.
  path_.clear();
  // 3. Basic URL parse the given value with this's URL as url and path start state as state
  //    override.
  Parser::parse_with_override(value, *this, State::path_start);
}

void Url::set_search(std::string_view value) {
  // 2. If the given value is the empty string: set url's query to null and return.
  if (value.empty()) {
    query_.reset();
    return;
  }
  // 3. Let input be the given value with a single leading U+003F (?) removed, if any.
  if (value.front() == '?') value.remove_prefix(1);
  // 4. Set url's query to the empty string.
  query_ = std::string();
  // 5. Basic URL parse input with url as url and query state as state override.
  Parser::parse_with_override(value, *this, State::query);
}

void Url::set_hash(std::string_view value) {
  // 1. If the given value is the empty string: set this's URL's fragment to null and return.
  if (value.empty()) {
    fragment_.reset();
    return;
  }
  // 2. Let input be the given value with a single leading U+0023 (#) removed, if any.
  if (value.front() == '#') value.remove_prefix(1);
  // 3. Set this's URL's fragment to the empty string.
  fragment_ = std::string();
  // 4. Basic URL parse input with this's URL as url and fragment state as state override.
  Parser::parse_with_override(value, *this, State::fragment);
}

QueryPairs Url::query_pairs() const {
  if (!query_) return {};
  return urlencoded_parse(*query_);
}

void Url::set_query_pairs(const QueryPairs& pairs) {
  // The URLSearchParams update steps: the serialization, or null when it is empty.
  std::string serialized = urlencoded_serialize(pairs);
  if (serialized.empty()) {
    query_.reset();
  } else {
    query_ = std::move(serialized);
  }
}

void Url::append_query_pairs(const QueryPairs& pairs) {
  QueryPairs all = query_pairs();
  all.insert(all.end(), pairs.begin(), pairs.end());
  set_query_pairs(all);
}

}  // namespace url
