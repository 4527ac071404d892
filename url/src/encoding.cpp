// Percent-encoding, percent-decoding and the application/x-www-form-urlencoded parser and
// serialiser.
#include <array>
#include <cstdint>

#include "internal.hpp"

namespace url::detail {
namespace {

constexpr bool contains(std::string_view chars, int c) {
  return chars.find(static_cast<char>(c)) != std::string_view::npos;
}

// The standard's definition of each percent-encode set, for ASCII code points.
constexpr bool in_set_ascii(int c, EncodeSet set) {
  // Within the table's range of 0 to 127, the upper test matches only 0x7F.
  const bool c0_control = c < 0x20 || c > 0x7E;
  // From here each set extends the one before, so a character added to query also reaches path,
  // userinfo, component and form_urlencoded. The fragment set is separate: it has the backtick but
  // not '#'.
  const bool query = c0_control || contains(" \"#<>", c);
  const bool path = query || contains("?^`{}", c);
  const bool userinfo = path || contains("/:;=@[\\]^|", c);
  const bool component = userinfo || contains("$%&+,", c);
  switch (set) {
    case EncodeSet::c0_control: return c0_control;
    case EncodeSet::fragment: return c0_control || contains(" \"<>`", c);
    case EncodeSet::query: return query;
    case EncodeSet::special_query: return query || c == '\'';
    case EncodeSet::path: return path;
    case EncodeSet::userinfo: return userinfo;
    case EncodeSet::component: return component;
    case EncodeSet::form_urlencoded: return component || contains("!'()~", c);
  }
  return true;
}

// One bit per percent-encode set for every ASCII byte.
constexpr std::array<std::uint8_t, 128> make_encode_table() {
  std::array<std::uint8_t, 128> table{};
  for (int c = 0; c < 128; ++c) {
    // Relies on form_urlencoded being the highest enumerator and at most 7, since each entry has
    // eight bits.
    for (int s = 0; s <= static_cast<int>(EncodeSet::form_urlencoded); ++s) {
      if (in_set_ascii(c, static_cast<EncodeSet>(s))) {
        table[c] |= static_cast<std::uint8_t>(1u << s);
      }
    }
  }
  return table;
}

constexpr std::array<std::uint8_t, 128> kEncodeTable = make_encode_table();

constexpr char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) noexcept {
  // Non-ASCII bytes belong to every set; returning here also keeps the index inside the 128-entry
  // table.
  if (c >= 0x80) return true;
  return (kEncodeTable[c] >> static_cast<int>(set)) & 1u;
}

// Alternates between copying an unchanged run and writing one replacement. With the
// form_urlencoded set and space_as_plus, "a b&c" becomes "a+b%26c".
void percent_encode_append(std::string& out, std::string_view input, EncodeSet set,
                           bool space_as_plus) {
  const std::uint8_t mask = static_cast<std::uint8_t>(1u << static_cast<int>(set));
  std::size_t i = 0;
  while (i < input.size()) {
    // Copy the run of bytes that stay as they are in one go.
    std::size_t run = i;
    while (run < input.size()) {
      const auto c = static_cast<unsigned char>(input[run]);
      // Space is tested on its own because a set such as c0_control does not contain it, yet it
      // must still become '+'.
      if (c >= 0x80 || (kEncodeTable[c] & mask) != 0 || (space_as_plus && c == ' ')) break;
      ++run;
    }
    out.append(input.substr(i, run - i));
    if (run == input.size()) break;
    i = run + 1;
    const auto c = static_cast<unsigned char>(input[run]);
    if (space_as_plus && c == ' ') {
      out += '+';
    } else {
      const char escape[3] = {'%', kUpperHex[c >> 4], kUpperHex[c & 0xF]};
      out.append(escape, 3);
    }
  }
}

std::string percent_encode(std::string_view input, EncodeSet set) {
  std::string out;
  out.reserve(input.size());
  percent_encode_append(out, input, set);
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // A '%' without two hex digits after it is kept literally, so "%4" and "%zz" pass through
    // unchanged.
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
        is_ascii_hex_digit(input[i + 2])) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      // Skips the digits just used, so output is never decoded again: "%2541" gives "%41".
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

}  // namespace url::detail

namespace url {

QueryPairs urlencoded_parse(std::string_view input) {
  QueryPairs pairs;
  std::size_t start = 0;
  // After the last piece, start is size + 1, which ends the loop; with a trailing '&' it is first
  // equal to size and yields an empty piece.
  while (start <= input.size()) {
    std::size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view bytes = input.substr(start, end - start);
    start = end + 1;
    // "a&&b" gives two pairs, while a lone "=" is not empty and gives a pair of empty strings.
    if (bytes.empty()) continue;
    std::string_view name = bytes;
    std::string_view value;
    // Only the first '=' splits: "a=b=c" gives "a" and "b=c". Without one, the value is empty.
    if (const auto eq = bytes.find('='); eq != std::string_view::npos) {
      name = bytes.substr(0, eq);
      value = bytes.substr(eq + 1);
    }
    auto decode = [](std::string_view part) {
      std::string replaced(part);
      for (char& c : replaced) {
        // Must come before percent-decoding, or the plus sign from "%2B" would turn into a space
        // too.
        if (c == '+') c = ' ';
      }
      // Sanitising comes last because escapes can spell out bytes that are not valid UTF-8.
      return utf8_sanitize(detail::percent_decode(replaced));
    };
    pairs.emplace_back(decode(name), decode(value));
  }
  return pairs;
}

// The set encodes '&', '=', '+' and '%' inside names and values, so the separators written here
// stay unambiguous to urlencoded_parse.
std::string urlencoded_serialize(const QueryPairs& pairs) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out += '&';
    first = false;
    // Strings are USVStrings: invalid UTF-8 is encoded as U+FFFD.
    detail::percent_encode_append(out, utf8_sanitize(name),
                                  detail::EncodeSet::form_urlencoded, true);
    // Written even for an empty value, so the pair ("a", "") becomes "a=".
    out += '=';
    detail::percent_encode_append(out, utf8_sanitize(value),
                                  detail::EncodeSet::form_urlencoded, true);
  }
  return out;
}

}  // namespace url
