// The basic URL parser: one state machine over the input's bytes. Every decision the standard
// makes is on an ASCII code point, and every non-ASCII code point is percent-encoded wherever it
// is copied, so walking UTF-8 bytes gives the same result as walking code points.
#include "parser.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include "internal.hpp"

namespace url {
namespace {

using detail::EncodeSet;

constexpr int kEof = -1;

// A Windows drive letter: an ASCII alpha followed by ':' or '|'.
bool is_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && detail::is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// A normalized Windows drive letter: a Windows drive letter whose second code point is ':'.
bool is_normalized_windows_drive_letter(std::string_view s) noexcept {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// A string starts with a Windows drive letter if its first two code points are one and it has
// no more code points or its third is '/', '\', '?' or '#'.
bool starts_with_windows_drive_letter(std::string_view s) noexcept {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (detail::ascii_lower(a[i]) != detail::ascii_lower(b[i])) return false;
  }
  return true;
}

// A single-dot URL path segment: "." or an ASCII case-insensitive match for "%2e".
bool is_single_dot_segment(std::string_view s) noexcept {
  return s == "." || equals_ignoring_ascii_case(s, "%2e");
}

// A double-dot URL path segment: "..", ".%2e", "%2e." or "%2e%2e", ignoring ASCII case.
bool is_double_dot_segment(std::string_view s) noexcept {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") ||
         equals_ignoring_ascii_case(s, "%2e.") || equals_ignoring_ascii_case(s, "%2e%2e");
}

// A set of ASCII delimiters, looked up by byte.
struct Delimiters {
  std::array<bool, 256> is{};
  constexpr explicit Delimiters(std::string_view chars) {
    for (char c : chars) is[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool contains(char c) const noexcept { return is[static_cast<unsigned char>(c)]; }
};

constexpr Delimiters kAuthorityEnd{"@/?#"};
constexpr Delimiters kSpecialAuthorityEnd{"@/?#\\"};
constexpr Delimiters kHostEnd{":/?#[]"};
constexpr Delimiters kSpecialHostEnd{":/?#[]\\"};
constexpr Delimiters kPathEnd{"/?#"};
constexpr Delimiters kSpecialPathEnd{"/\\?#"};
constexpr Delimiters kPathSegmentEnd{"/"};
constexpr Delimiters kSpecialPathSegmentEnd{"/\\"};
constexpr Delimiters kOpaquePathEnd{"?# "};
constexpr Delimiters kQueryEnd{"#"};
constexpr Delimiters kNone{""};

bool is_c0_control_or_space(char c) noexcept { return static_cast<unsigned char>(c) <= 0x20; }
bool is_ascii_tab_or_newline(char c) noexcept { return c == '\t' || c == '\n' || c == '\r'; }

// Steps 1-2 of the basic URL parser, plus the USVString view of the bytes: without a given URL
// leading and trailing C0 control or space are removed; ASCII tab or newline are removed
// everywhere; invalid UTF-8 becomes U+FFFD.
std::string prepare_input(std::string_view input, bool strip_c0_control_or_space) {
  if (strip_c0_control_or_space) {
    while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  }
  std::string cleaned;
  cleaned.reserve(input.size());
  while (!input.empty()) {
    std::size_t run = 0;
    while (run < input.size() && !is_ascii_tab_or_newline(input[run])) ++run;
    cleaned.append(input.substr(0, run));
    input.remove_prefix(std::min(input.size(), run + 1));
  }
  if (is_valid_utf8(cleaned)) return cleaned;
  return utf8_sanitize(cleaned);
}

}  // namespace

class Parser::Machine {
public:
  Machine(std::string input, const Url* base, Url& url, std::optional<State> state_override)
      : input_(std::move(input)),
        base_(base),
        url_(url),
        state_override_(state_override),
        state_(state_override.value_or(State::scheme_start)),
        special_(detail::is_special_scheme(url.scheme_)) {}

  // Returns false for failure; true both for a finished parse and for an early return.
  bool run();

private:
  int c() const noexcept {
    return pointer_ < static_cast<std::ptrdiff_t>(input_.size())
               ? static_cast<unsigned char>(input_[static_cast<std::size_t>(pointer_)])
               : kEof;
  }
  bool c_is(char ch) const noexcept { return c() == static_cast<unsigned char>(ch); }
  // The substring after the current code point.
  std::string_view remaining() const noexcept {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next <= input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }
  // The substring from the current code point to the end.
  std::string_view from_pointer() const noexcept {
    const auto at = static_cast<std::size_t>(pointer_);
    return at <= input_.size() ? std::string_view(input_).substr(at) : std::string_view();
  }
  // url is special: cached, as it is asked for nearly every code point.
  bool url_is_special() const noexcept { return special_; }
  void set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    special_ = detail::is_special_scheme(url_.scheme_);
  }
  bool special_backslash() const noexcept { return url_is_special() && c_is('\\'); }
  bool includes_credentials() const noexcept {
    return !url_.username_.empty() || !url_.password_.empty();
  }
  void set_host(detail::Host host) {
    url_.host_kind_ = host.kind;
    url_.host_ = std::move(host.serialized);
  }
  void set_empty_host() {
    url_.host_kind_ = HostKind::empty;
    url_.host_.clear();
  }
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }
  // The code points from pointer up to the first of `delimiters` (or the end of input). A state
  // that would append them one by one takes them at once; pointer moves to the last of them.
  std::string_view take_run(const Delimiters& delimiters) {
    const auto at = static_cast<std::size_t>(pointer_);
    std::size_t end = at;
    while (end < input_.size() && !delimiters.contains(input_[end])) ++end;
    pointer_ = static_cast<std::ptrdiff_t>(end) - 1;
    return std::string_view(input_).substr(at, end - at);
  }
  // Shorten a URL's path.
  void shorten_path() {
    auto& path = url_.path_;
    // 2. If url's scheme is "file", path's size is 1, and path[0] is a normalized Windows drive
    //    letter, then return.
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    // 3. Remove path's last item, if any.
    if (!path.empty()) path.pop_back();
  }

  enum class Step : std::uint8_t { next, done, failure };

  Step scheme_start_state();
  Step scheme_state();
  Step no_scheme_state();
  Step special_relative_or_authority_state();
  Step path_or_authority_state();
  Step relative_state();
  Step relative_slash_state();
  Step special_authority_slashes_state();
  Step special_authority_ignore_slashes_state();
  Step authority_state();
  Step host_state();
  Step port_state();
  Step file_state();
  Step file_slash_state();
  Step file_host_state();
  Step path_start_state();
  Step path_state();
  Step opaque_path_state();
  Step query_state();
  Step fragment_state();

  std::string input_;
  const Url* base_;
  Url& url_;
  std::optional<State> state_override_;
  State state_;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  std::ptrdiff_t pointer_ = 0;
  bool special_;
};

bool Parser::Machine::run() {
  // Keep running the state machine; after each run, stop at the EOF code point or move on.
  for (;;) {
    Step step = Step::next;
    switch (state_) {
      case State::scheme_start: step = scheme_start_state(); break;
      case State::scheme: step = scheme_state(); break;
      case State::no_scheme: step = no_scheme_state(); break;
      case State::special_relative_or_authority:
        step = special_relative_or_authority_state();
        break;
      case State::path_or_authority: step = path_or_authority_state(); break;
      case State::relative: step = relative_state(); break;
      case State::relative_slash: step = relative_slash_state(); break;
      case State::special_authority_slashes: step = special_authority_slashes_state(); break;
      case State::special_authority_ignore_slashes:
        step = special_authority_ignore_slashes_state();
        break;
      case State::authority: step = authority_state(); break;
      case State::host:
      case State::hostname: step = host_state(); break;
      case State::port: step = port_state(); break;
      case State::file: step = file_state(); break;
      case State::file_slash: step = file_slash_state(); break;
      case State::file_host: step = file_host_state(); break;
      case State::path_start: step = path_start_state(); break;
      case State::path: step = path_state(); break;
      case State::opaque_path: step = opaque_path_state(); break;
      case State::query: step = query_state(); break;
      case State::fragment: step = fragment_state(); break;
    }
    if (step == Step::failure) return false;
    if (step == Step::done) return true;
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) return true;
    ++pointer_;
  }
}

Parser::Machine::Step Parser::Machine::scheme_start_state() {
  // 1. If c is an ASCII alpha, append c, lowercased, to buffer, and set state to scheme state.
  if (c() != kEof && detail::is_ascii_alpha(static_cast<char>(c()))) {
    buffer_ += detail::ascii_lower(static_cast<char>(c()));
    state_ = State::scheme;
  } else if (!state_override_) {
    // 2. Otherwise, if state override is not given, set state to no scheme state and decrease
    //    pointer by 1.
    state_ = State::no_scheme;
    --pointer_;
  } else {
    // 3. Otherwise, return failure.
    return Step::failure;
  }
  return Step::next;
}

Parser::Machine::Step Parser::Machine::scheme_state() {
  const int ch = c();
  // 1. If c is an ASCII alphanumeric, U+002B (+), U+002D (-), or U+002E (.), append c,
  //    lowercased, to buffer.
  if (ch != kEof && (detail::is_ascii_alphanumeric(static_cast<char>(ch)) || ch == '+' ||
                     ch == '-' || ch == '.')) {
    buffer_ += detail::ascii_lower(static_cast<char>(ch));
    return Step::next;
  }
  // 2. Otherwise, if c is U+003A (:), then:
  if (ch == ':') {
    // 2.1. If state override is given, then:
    if (state_override_) {
      const bool buffer_is_special = detail::is_special_scheme(buffer_);
      // 2.1.1. If url's scheme is a special scheme and buffer is not, then return.
      if (url_is_special() && !buffer_is_special) return Step::done;
      // 2.1.2. If url's scheme is not a special scheme and buffer is, then return.
      if (!url_is_special() && buffer_is_special) return Step::done;
      // 2.1.3. If url includes credentials or has a non-null port, and buffer is "file",
      //        then return.
      if ((includes_credentials() || url_.port_) && buffer_ == "file") return Step::done;
      // 2.1.4. If url's scheme is "file" and its host is an empty host, then return.
      if (url_.scheme_ == "file" && url_.host_kind_ == HostKind::empty) return Step::done;
    }
    // 2.2. Set url's scheme to buffer.
    set_scheme(buffer_);
    // 2.3. If state override is given, then: if url's port is url's scheme's default port,
    //      set url's port to null; return.
    if (state_override_) {
      if (url_.port_ && url_.port_ == detail::default_port(url_.scheme_)) url_.port_.reset();
      return Step::done;
    }
    // 2.4. Set buffer to the empty string.
    buffer_.clear();
    if (url_.scheme_ == "file") {
      // 2.5. If url's scheme is "file": (validation error unless remaining starts with "//")
      //      set state to file state.
      state_ = State::file;
    } else if (url_is_special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
      // 2.6. Otherwise, if url is special, base is non-null, and base's scheme is url's
      //      scheme: set state to special relative or authority state.
      state_ = State::special_relative_or_authority;
    } else if (url_is_special()) {
      // 2.7. Otherwise, if url is special, set state to special authority slashes state.
      state_ = State::special_authority_slashes;
    } else if (remaining().starts_with('/')) {
      // 2.8. Otherwise, if remaining starts with an U+002F (/), set state to path or
      //      authority state and increase pointer by 1.
      state_ = State::path_or_authority;
      ++pointer_;
    } else {
      // 2.9. Otherwise, set url's path to the empty string and set state to opaque path state.
      url_.opaque_path_ = true;
      url_.path_.assign(1, std::string());
      state_ = State::opaque_path;
    }
    return Step::next;
  }
  // 3. Otherwise, if state override is not given, set buffer to the empty string, state to no
  //    scheme state, and start over (from the first code point in input).
  if (!state_override_) {
    buffer_.clear();
    state_ = State::no_scheme;
    pointer_ = -1;
    return Step::next;
  }
  // 4. Otherwise, return failure.
  return Step::failure;
}

Parser::Machine::Step Parser::Machine::no_scheme_state() {
  // 1. If base is null, or base has an opaque path and c is not U+0023 (#), missing-scheme-non-
  //    relative-URL validation error, return failure.
  if (base_ == nullptr || (base_->opaque_path_ && !c_is('#'))) return Step::failure;
  if (base_->opaque_path_ && c_is('#')) {
    // 2. Otherwise, if base has an opaque path and c is U+0023 (#), set url's scheme to base's
    //    scheme, url's path to base's path, url's query to base's query, url's fragment to the
    //    empty string, and set state to fragment state.
    set_scheme(base_->scheme_);
    url_.opaque_path_ = true;
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    url_.fragment_ = std::string();
    state_ = State::fragment;
  } else if (base_->scheme_ != "file") {
    // 3. Otherwise, if base's scheme is not "file", set state to relative state and decrease
    //    pointer by 1.
    state_ = State::relative;
    --pointer_;
  } else {
    // 4. Otherwise, set state to file state and decrease pointer by 1.
    state_ = State::file;
    --pointer_;
  }
  return Step::next;
}

Parser::Machine::Step Parser::Machine::special_relative_or_authority_state() {
  // 1. If c is U+002F (/) and remaining starts with U+002F (/), then set state to special
  //    authority ignore slashes state and increase pointer by 1.
  if (c_is('/') && remaining().starts_with('/')) {
    state_ = State::special_authority_ignore_slashes;
    ++pointer_;
  } else {
    // 2. Otherwise, special-scheme-missing-following-solidus validation error, set state to
    //    relative state and decrease pointer by 1.
    state_ = State::relative;
    --pointer_;
  }
  return Step::next;
}

Parser::Machine::Step Parser::Machine::path_or_authority_state() {
  // 1. If c is U+002F (/), then set state to authority state.
  if (c_is('/')) {
    state_ = State::authority;
  } else {
    // 2. Otherwise, set state to path state, and decrease pointer by 1.
    state_ = State::path;
    --pointer_;
  }
  return Step::next;
}

Parser::Machine::Step Parser::Machine::relative_state() {
  // 1. Assert: base's scheme is not "file". 2. Set url's scheme to base's scheme.
  set_scheme(base_->scheme_);
  if (c_is('/')) {
    // 3. If c is U+002F (/), then set state to relative slash state.
    state_ = State::relative_slash;
  } else if (special_backslash()) {
    // 4. Otherwise, if url is special and c is U+005C (\), invalid-reverse-solidus validation
    //    error, set state to relative slash state.
    state_ = State::relative_slash;
  } else {
    // 5.1. Set url's username, password, host, port, path (a clone) and query to base's.
    copy_authority_from_base();
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    if (c_is('?')) {
      // 5.2. If c is U+003F (?), then set url's query to the empty string, and state to query
      //      state.
      url_.query_ = std::string();
      state_ = State::query;
    } else if (c_is('#')) {
      // 5.3. Otherwise, if c is U+0023 (#), set url's fragment to the empty string and state
      //      to fragment state.
      url_.fragment_ = std::string();
      state_ = State::fragment;
    } else if (c() != kEof) {
      // 5.4. Otherwise, if c is not the EOF code point: set url's query to null, shorten url's
      //      path, set state to path state and decrease pointer by 1.
      url_.query_.reset();
      shorten_path();
      state_ = State::path;
      --pointer_;
    }
  }
  return Step::next;
}

Parser::Machine::Step Parser::Machine::relative_slash_state() {
  if (url_is_special() && (c_is('/') || c_is('\\'))) {
    // 1. If url is special and c is U+002F (/) or U+005C (\), then set state to special
    //    authority ignore slashes state (validation error for \).
    state_ = State::special_authority_ignore_slashes;
  } else if (c_is('/')) {
    // 2. Otherwise, if c is U+002F (/), then set state to authority state.
    state_ = State::authority;
  } else {
    // 3. Otherwise, set url's username, password, host and port to base's, state to path
    //    state, and then, decrease pointer by 1.
    copy_authority_from_base();
    state_ = State::path;
    --pointer_;
  }
  return Step::next;
}

Parser::Machine::Step Parser::Machine::special_authority_slashes_state() {
  // 1. If c is U+002F (/) and remaining starts with U+002F (/), then set state to special
  //    authority ignore slashes state and increase pointer by 1.
  if (c_is('/') && remaining().starts_with('/')) {
    state_ = State::special_authority_ignore_slashes;
    ++pointer_;
  } else {
    // 2. Otherwise, special-scheme-missing-following-solidus validation error, set state to
    //    special authority ignore slashes state and decrease pointer by 1.
    state_ = State::special_authority_ignore_slashes;
    --pointer_;
  }
  return Step::next;
}

Parser::Machine::Step Parser::Machine::special_authority_ignore_slashes_state() {
  // 1. If c is neither U+002F (/) nor U+005C (\), then set state to authority state and
  //    decrease pointer by 1.
  if (!c_is('/') && !c_is('\\')) {
    state_ = State::authority;
    --pointer_;
  }
  // 2. Otherwise, special-scheme-missing-following-solidus validation error.
  return Step::next;
}

Parser::Machine::Step Parser::Machine::authority_state() {
  if (c_is('@')) {
    // 1. If c is U+0040 (@), then:
    // 1.1. Invalid-credentials validation error.
    // 1.2. If atSignSeen is true, then prepend "%40" to buffer.
    if (at_sign_seen_) buffer_.insert(0, "%40");
    // 1.3. Set atSignSeen to true.
    at_sign_seen_ = true;
    // 1.4. For each codePoint in buffer: the first ':' (when passwordTokenSeen is false) sets
    //      passwordTokenSeen; every other code point is UTF-8 percent-encoded using the
    //      userinfo percent-encode set and appended to url's password if passwordTokenSeen is
    //      true, or to url's username otherwise.
    std::string_view rest = buffer_;
    if (!password_token_seen_) {
      const std::size_t colon = rest.find(':');
      detail::percent_encode_append(url_.username_, rest.substr(0, colon), EncodeSet::userinfo);
      if (colon == std::string_view::npos) {
        rest = {};
      } else {
        password_token_seen_ = true;
        rest.remove_prefix(colon + 1);
      }
    }
    if (password_token_seen_) {
      detail::percent_encode_append(url_.password_, rest, EncodeSet::userinfo);
    }
    // 1.5. Set buffer to the empty string.
    buffer_.clear();
  } else if (c() == kEof || c_is('/') || c_is('?') || c_is('#') || special_backslash()) {
    // 2. Otherwise, if c is the EOF code point, /, ?, #, or url is special and c is \:
    // 2.1. If atSignSeen is true and buffer is the empty string, host-missing validation
    //      error, return failure.
    if (at_sign_seen_ && buffer_.empty()) return Step::failure;
    // 2.2. Decrease pointer by buffer's code point length + 1, set buffer to the empty string,
    //      and set state to host state.
    pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = State::host;
  } else {
    // 3. Otherwise, append c to buffer.
    buffer_ += take_run(url_is_special() ? kSpecialAuthorityEnd : kAuthorityEnd);
  }
  return Step::next;
}

Parser::Machine::Step Parser::Machine::host_state() {
  // 1. If state override is given and url's scheme is "file", then decrease pointer by 1 and
  //    set state to file host state.
  if (state_override_ && url_.scheme_ == "file") {
    --pointer_;
    state_ = State::file_host;
    return Step::next;
  }
  if (c_is(':') && !inside_brackets_) {
    // 2. Otherwise, if c is U+003A (:) and insideBrackets is false, then:
    // 2.1. If buffer is the empty string, host-missing validation error, return failure.
    if (buffer_.empty()) return Step::failure;
    // 2.2. If state override is given and state override is hostname state, then return
    //      failure.
    if (state_override_ == State::hostname) return Step::failure;
    // 2.3. Let host be the result of host parsing buffer with url is not special.
    auto host = detail::parse_host(buffer_, !url_is_special());
    // 2.4. If host is failure, then return failure.
    if (!host) return Step::failure;
    // 2.5. Set url's host to host, buffer to the empty string, and state to port state.
    set_host(std::move(*host));
    buffer_.clear();
    state_ = State::port;
    return Step::next;
  }
  if (c() == kEof || c_is('/') || c_is('?') || c_is('#') || special_backslash()) {
    // 3. Otherwise, if c is the EOF code point, /, ?, #, or url is special and c is \, then
    //    decrease pointer by 1, and then:
    --pointer_;
    // 3.1. If url is special and buffer is the empty string, host-missing validation error,
    //      return failure.
    if (url_is_special() && buffer_.empty()) return Step::failure;
    // 3.2. Otherwise, if state override is given, buffer is the empty string, and either url
    //      includes credentials or url's port is non-null, return.
    if (state_override_ && buffer_.empty() && (includes_credentials() || url_.port_)) {
      return Step::done;
    }
    // 3.3. Let host be the result of host parsing buffer with url is not special.
    // 3.4. If host is failure, then return failure.
    // (An empty buffer here is a non-special URL's empty host.)
    if (buffer_.empty()) {
      set_empty_host();
    } else {
      auto host = detail::parse_host(buffer_, !url_is_special());
      if (!host) return Step::failure;
      // 3.5. Set url's host to host, buffer to the empty string, and state to path start state.
      set_host(std::move(*host));
    }
    buffer_.clear();
    state_ = State::path_start;
    // 3.6. If state override is given, then return.
    if (state_override_) return Step::done;
    return Step::next;
  }
  // 4. Otherwise: '[' sets insideBrackets, ']' clears it; append c to buffer.
  if (c_is('[')) inside_brackets_ = true;
  if (c_is(']')) inside_brackets_ = false;
  if (c_is('[') || c_is(']') || c_is(':')) {
    buffer_ += static_cast<char>(c());
  } else {
    buffer_ += take_run(url_is_special() ? kSpecialHostEnd : kHostEnd);
  }
  return Step::next;
}

Parser::Machine::Step Parser::Machine::port_state() {
  if (c() != kEof && detail::is_ascii_digit(static_cast<char>(c()))) {
    // 1. If c is an ASCII digit, append c to buffer.
    buffer_ += static_cast<char>(c());
    return Step::next;
  }
  if (c() == kEof || c_is('/') || c_is('?') || c_is('#') || special_backslash() ||
      state_override_) {
    // 2. Otherwise, if c is the EOF code point, /, ?, #, url is special and c is \, or state
    //    override is given:
    if (!buffer_.empty()) {
      // 2.1.1. Let port be the mathematical integer value that is represented by buffer in
      //        radix-10 using ASCII digits for digits with values 0 through 9.
      std::uint32_t port = 0;
      for (char d : buffer_) {
        port = port * 10 + static_cast<std::uint32_t>(d - '0');
        // 2.1.2. If port is greater than 2^16 − 1, port-out-of-range validation error,
        //        return failure.
        if (port > 65535) return Step::failure;
      }
      // 2.1.3. Set url's port to null, if port is url's scheme's default port; otherwise to
      //        port.
      if (detail::default_port(url_.scheme_) == port) {
        url_.port_.reset();
      } else {
        url_.port_ = static_cast<std::uint16_t>(port);
      }
      // 2.1.4. Set buffer to the empty string.
      buffer_.clear();
      // 2.1.5. If state override is given, then return.
      if (state_override_) return Step::done;
    }
    // 2.2. If state override is given, then return failure.
    if (state_override_) return Step::failure;
    // 2.3. Set state to path start state and decrease pointer by 1.
    state_ = State::path_start;
    --pointer_;
    return Step::next;
  }
  // 3. Otherwise, port-invalid validation error, return failure.
  return Step::failure;
}

Parser::Machine::Step Parser::Machine::file_state() {
  // 1. Set url's scheme to "file". 2. Set url's host to the empty string.
  set_scheme("file");
  set_empty_host();
  if (c_is('/') || c_is('\\')) {
    // 3. If c is U+002F (/) or U+005C (\), then set state to file slash state (validation
    //    error for \).
    state_ = State::file_slash;
  } else if (base_ != nullptr && base_->scheme_ == "file") {
    // 4. Otherwise, if base is non-null and base's scheme is "file":
    // 4.1. Set url's host to base's host, url's path to a clone of base's path, and url's
    //      query to base's query.
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    if (c_is('?')) {
      // 4.2. If c is U+003F (?), then set url's query to the empty string and state to query
      //      state.
      url_.query_ = std::string();
      state_ = State::query;
    } else if (c_is('#')) {
      // 4.3. Otherwise, if c is U+0023 (#), set url's fragment to the empty string and state
      //      to fragment state.
      url_.fragment_ = std::string();
      state_ = State::fragment;
    } else if (c() != kEof) {
      // 4.4. Otherwise, if c is not the EOF code point:
      // 4.4.1. Set url's query to null.
      url_.query_.reset();
      if (!starts_with_windows_drive_letter(from_pointer())) {
        // 4.4.2. If the code point substring from pointer to the end of input does not start
        //        with a Windows drive letter, then shorten url's path.
        shorten_path();
      } else {
        // 4.4.3. Otherwise: file-invalid-Windows-drive-letter validation error, set url's path
        //        to « ».
        url_.path_.clear();
      }
      // 4.4.4. Set state to path state and decrease pointer by 1.
      state_ = State::path;
      --pointer_;
    }
  } else {
    // 5. Otherwise, set state to path state, and decrease pointer by 1.
    state_ = State::path;
    --pointer_;
  }
  return Step::next;
}

Parser::Machine::Step Parser::Machine::file_slash_state() {
  if (c_is('/') || c_is('\\')) {
    // 1. If c is U+002F (/) or U+005C (\), then set state to file host state (validation
    //    error for \).
    state_ = State::file_host;
  } else {
    // 2. Otherwise:
    if (base_ != nullptr && base_->scheme_ == "file") {
      // 2.1.1. Set url's host to base's host.
      url_.host_kind_ = base_->host_kind_;
      url_.host_ = base_->host_;
      // 2.1.2. If the code point substring from pointer to the end of input does not start
      //        with a Windows drive letter and base's path[0] is a normalized Windows drive
      //        letter, then append base's path[0] to url's path.
      if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
          is_normalized_windows_drive_letter(base_->path_[0])) {
        url_.path_.push_back(base_->path_[0]);
      }
    }
    // 2.2. Set state to path state, and decrease pointer by 1.
    state_ = State::path;
    --pointer_;
  }
  return Step::next;
}

Parser::Machine::Step Parser::Machine::file_host_state() {
  // 1. If c is the EOF code point, /, \, ? or #, then decrease pointer by 1 and then:
  if (c() == kEof || c_is('/') || c_is('\\') || c_is('?') || c_is('#')) {
    --pointer_;
    if (!state_override_ && is_windows_drive_letter(buffer_)) {
      // 1.1. If state override is not given and buffer is a Windows drive letter, file-invalid-
      //      Windows-drive-letter-host validation error, set state to path state. (buffer is
      //      not reset here and instead used in the path state.)
      state_ = State::path;
    } else if (buffer_.empty()) {
      // 1.2. Otherwise, if buffer is the empty string: set url's host to the empty string; if
      //      state override is given, then return; set state to path start state.
      set_empty_host();
      if (state_override_) return Step::done;
      state_ = State::path_start;
    } else {
      // 1.3. Otherwise, run these steps:
      // 1.3.1. Let host be the result of host parsing buffer with url is not special.
      auto host = detail::parse_host(buffer_, !url_is_special());
      // 1.3.2. If host is failure, then return failure.
      if (!host) return Step::failure;
      // 1.3.3. If host is "localhost", then set host to the empty string.
      if (host->kind == HostKind::domain && host->serialized == "localhost") {
        set_empty_host();
      } else {
        // 1.3.4. Set url's host to host.
        set_host(std::move(*host));
      }
      // 1.3.5. If state override is given, then return.
      if (state_override_) return Step::done;
      // 1.3.6. Set buffer to the empty string and state to path start state.
      buffer_.clear();
      state_ = State::path_start;
    }
  } else {
    // 2. Otherwise, append c to buffer.
    buffer_ += static_cast<char>(c());
  }
  return Step::next;
}

Parser::Machine::Step Parser::Machine::path_start_state() {
  if (url_is_special()) {
    // 1. If url is special: set state to path state (validation error for \); if c is neither
    //    U+002F (/) nor U+005C (\), decrease pointer by 1.
    state_ = State::path;
    if (!c_is('/') && !c_is('\\')) --pointer_;
  } else if (!state_override_ && c_is('?')) {
    // 2. Otherwise, if state override is not given and c is U+003F (?), set url's query to the
    //    empty string and state to query state.
    url_.query_ = std::string();
    state_ = State::query;
  } else if (!state_override_ && c_is('#')) {
    // 3. Otherwise, if state override is not given and c is U+0023 (#), set url's fragment to
    //    the empty string and state to fragment state.
    url_.fragment_ = std::string();
    state_ = State::fragment;
  } else if (c() != kEof) {
    // 4. Otherwise, if c is not the EOF code point: set state to path state; if c is not
    //    U+002F (/), then decrease pointer by 1.
    state_ = State::path;
    if (!c_is('/')) --pointer_;
  } else if (state_override_ && url_.host_kind_ == HostKind::none) {
    // 5. Otherwise, if state override is given and url's host is null, append the empty
    //    string to url's path.
    url_.path_.emplace_back();
  }
  return Step::next;
}

Parser::Machine::Step Parser::Machine::path_state() {
  const bool slash = c_is('/') || special_backslash();
  if (c() == kEof || slash || (!state_override_ && (c_is('?') || c_is('#')))) {
    // 1. If one of the following is true: c is the EOF code point or U+002F (/); url is
    //    special and c is U+005C (\); state override is not given and c is ? or #; then:
    if (is_double_dot_segment(buffer_)) {
      // 1.2. If buffer is a double-dot URL path segment: shorten url's path; if neither c is
      //      U+002F (/), nor url is special and c is U+005C (\), append the empty string to
      //      url's path.
      shorten_path();
      if (!slash) url_.path_.emplace_back();
    } else if (is_single_dot_segment(buffer_) && !slash) {
      // 1.3. Otherwise, if buffer is a single-dot URL path segment and if neither c is
      //      U+002F (/), nor url is special and c is U+005C (\), append the empty string to
      //      url's path.
      url_.path_.emplace_back();
    } else if (!is_single_dot_segment(buffer_)) {
      // 1.4. Otherwise, if buffer is not a single-dot URL path segment: if url's scheme is
      //      "file", url's path is empty, and buffer is a Windows drive letter, replace the
      //      second code point in buffer with U+003A (:); append buffer to url's path.
      if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
        buffer_[1] = ':';
      }
      url_.path_.push_back(std::move(buffer_));
    }
    // 1.5. Set buffer to the empty string.
    buffer_.clear();
    if (c_is('?')) {
      // 1.6. If c is U+003F (?), then set url's query to the empty string and state to query
      //      state.
      url_.query_ = std::string();
      state_ = State::query;
    } else if (c_is('#')) {
      // 1.7. If c is U+0023 (#), then set url's fragment to the empty string and state to
      //      fragment state.
      url_.fragment_ = std::string();
      state_ = State::fragment;
    }
  } else {
    // 2. Otherwise: UTF-8 percent-encode c using the path percent-encode set and append the
    //    result to buffer.
    const Delimiters& delimiters =
        state_override_ ? (url_is_special() ? kSpecialPathSegmentEnd : kPathSegmentEnd)
                        : (url_is_special() ? kSpecialPathEnd : kPathEnd);
    detail::percent_encode_append(buffer_, take_run(delimiters), EncodeSet::path);
  }
  return Step::next;
}

Parser::Machine::Step Parser::Machine::opaque_path_state() {
  std::string& path = url_.path_.front();
  if (c_is('?')) {
    // 1. If c is U+003F (?), then set url's query to the empty string and state to query
    //    state.
    url_.query_ = std::string();
    state_ = State::query;
  } else if (c_is('#')) {
    // 2. Otherwise, if c is U+0023 (#), then set url's fragment to the empty string and state
    //    to fragment state.
    url_.fragment_ = std::string();
    state_ = State::fragment;
  } else if (c_is(' ')) {
    // 3. Otherwise, if c is U+0020 SPACE: if remaining starts with U+003F (?) or U+0023 (#),
    //    append "%20" to url's path; otherwise append U+0020 SPACE.
    const std::string_view rest = remaining();
    if (rest.starts_with('?') || rest.starts_with('#')) {
      path += "%20";
    } else {
      path += ' ';
    }
  } else if (c() != kEof) {
    // 4. Otherwise, if c is not the EOF code point: UTF-8 percent-encode c using the C0
    //    control percent-encode set and append the result to url's path.
    detail::percent_encode_append(path, take_run(kOpaquePathEnd), EncodeSet::c0_control);
  }
  return Step::next;
}

Parser::Machine::Step Parser::Machine::query_state() {
  // 2. If one of the following is true: state override is not given and c is U+0023 (#); c is
  //    the EOF code point; then:
  if ((!state_override_ && c_is('#')) || c() == kEof) {
    // 2.1. Let queryPercentEncodeSet be the special-query percent-encode set if url is
    //      special; otherwise the query percent-encode set.
    const EncodeSet set = url_is_special() ? EncodeSet::special_query : EncodeSet::query;
    // 2.2. Percent-encode after encoding, with encoding, buffer, and queryPercentEncodeSet,
    //      and append the result to url's query.
    if (!url_.query_) url_.query_ = std::string();
    detail::percent_encode_append(*url_.query_, buffer_, set);
    // 2.3. Set buffer to the empty string.
    buffer_.clear();
    // 2.4. If c is U+0023 (#), then set url's fragment to the empty string and state to
    //      fragment state.
    if (c_is('#')) {
      url_.fragment_ = std::string();
      state_ = State::fragment;
    }
  } else if (c() != kEof) {
    // 3. Otherwise, if c is not the EOF code point: append c to buffer.
    buffer_ += take_run(state_override_ ? kNone : kQueryEnd);
  }
  return Step::next;
}

Parser::Machine::Step Parser::Machine::fragment_state() {
  // 1. If c is not the EOF code point: UTF-8 percent-encode c using the fragment percent-encode
  //    set and append the result to url's fragment.
  if (c() != kEof) {
    if (!url_.fragment_) url_.fragment_ = std::string();
    detail::percent_encode_append(*url_.fragment_, take_run(kNone), EncodeSet::fragment);
  }
  return Step::next;
}

std::optional<Url> Parser::parse(std::string_view input, const Url* base) {
  Url url;
  Machine machine(prepare_input(input, true), base, url, std::nullopt);
  if (!machine.run()) return std::nullopt;
  return url;
}

bool Parser::parse_with_override(std::string_view input, Url& url, State state_override) {
  Machine machine(prepare_input(input, false), nullptr, url, state_override);
  return machine.run();
}

}  // namespace url
