// The host parser: domains (UTS #46 through ICU), IPv4 and IPv6 addresses, opaque hosts; and
// the host serialiser.
#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <array>
#include <cstdint>
#include <vector>

#include "internal.hpp"

namespace url::detail {
namespace {

constexpr bool is_forbidden_host_code_point(char c) noexcept {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

constexpr bool is_forbidden_domain_code_point(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

std::vector<std::string_view> split_on_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// A value above every valid IPv4 number; parsed numbers saturate here so that long inputs
// cannot overflow.
constexpr std::uint64_t kIpv4Saturated = std::uint64_t{1} << 40;

struct Ipv4Number {
  std::uint64_t value = 0;
  bool validation_error = false;
};

// The IPv4 number parser.
std::optional<Ipv4Number> parse_ipv4_number(std::string_view input) {
  // 1. If input is the empty string, then return failure.
  if (input.empty()) return std::nullopt;
  // 2. Let validationError be false. 3. Let R be 10.
  bool validation_error = false;
  unsigned radix = 10;
  // 4. If input contains at least two code points and starts with "0x" or "0X": R is 16.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    validation_error = true;
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    // 5. Otherwise, if it starts with "0": R is 8.
    validation_error = true;
    input.remove_prefix(1);
    radix = 8;
  }
  // 6. If input is the empty string, then return (0, true).
  if (input.empty()) return Ipv4Number{0, true};
  // 7. If input contains a code point that is not a radix-R digit, then return failure.
  // 8. Let output be the mathematical integer value that is represented by input in radix-R.
  std::uint64_t output = 0;
  for (char c : input) {
    int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    output = output * radix + static_cast<unsigned>(digit);
    if (output > kIpv4Saturated) output = kIpv4Saturated;
  }
  // 9. Return (output, validationError).
  return Ipv4Number{output, validation_error};
}

// The ends in a number checker.
bool ends_in_a_number(std::string_view input) {
  // 1. Let parts be the result of strictly splitting input on U+002E (.).
  auto parts = split_on_dots(input);
  // 2. If the last item in parts is the empty string: if parts's size is 1, return false;
  //    otherwise remove the last item.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  // 3. Let last be the last item in parts.
  const std::string_view last = parts.back();
  // 4. If last is non-empty and contains only ASCII digits, then return true.
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  // 5. If parsing last as an IPv4 number does not return failure, then return true.
  // 6. Return false.
  return parse_ipv4_number(last).has_value();
}

// The IPv4 serialiser.
std::string serialize_ipv4(std::uint32_t address) {
  std::string output;
  for (int i = 3; i >= 0; --i) {
    output += std::to_string((address >> (8 * i)) & 0xFF);
    if (i != 0) output += '.';
  }
  return output;
}

// The IPv4 parser.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  // 1. Let parts be the result of strictly splitting input on U+002E (.).
  auto parts = split_on_dots(input);
  // 2. If the last item in parts is the empty string: IPv4-empty-part validation error; if
  //    parts's size is greater than 1, remove the last item from parts.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // 3. If parts's size is greater than 4, IPv4-too-many-parts validation error, return failure.
  if (parts.size() > 4) return std::nullopt;
  // 4. Let numbers be an empty list.
  std::vector<std::uint64_t> numbers;
  // 5. For each part of parts: parse it as an IPv4 number; failure is a failure.
  for (std::string_view part : parts) {
    const auto result = parse_ipv4_number(part);
    if (!result) return std::nullopt;
    numbers.push_back(result->value);
  }
  // 7. If any but the last item in numbers is greater than 255, then return failure.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // 8. If the last item in numbers is greater than or equal to 256^(5 − numbers's size),
  //    IPv4-out-of-range-part validation error, return failure.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  // 9. Let ipv4 be the last item in numbers. 10-11. Add each other number, shifted.
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t counter = 0; counter + 1 < numbers.size(); ++counter) {
    ipv4 += numbers[counter] << (8 * (3 - counter));
  }
  // 12. Return ipv4.
  return static_cast<std::uint32_t>(ipv4);
}

using Ipv6Address = std::array<std::uint16_t, 8>;

// The IPv6 parser.
std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  // 1. Let address be a new IPv6 address whose IPv6 pieces are all 0.
  Ipv6Address address{};
  // 2. Let pieceIndex be 0. 3. Let compress be null. 4. Let pointer be a pointer for input.
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  auto c = [&](std::size_t at) -> int {
    return at < input.size() ? static_cast<unsigned char>(input[at]) : -1;
  };
  // 5. If c is U+003A (:):
  if (c(pointer) == ':') {
    // 5.1. If remaining does not start with U+003A (:), IPv6-invalid-compression, failure.
    if (c(pointer + 1) != ':') return std::nullopt;
    // 5.2-5.4. Increase pointer by 2, increase pieceIndex by 1 and set compress to it.
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  // 6. While c is not the EOF code point:
  while (c(pointer) != -1) {
    // 6.1. If pieceIndex is 8, IPv6-too-many-pieces validation error, return failure.
    if (piece_index == 8) return std::nullopt;
    // 6.2. If c is U+003A (:):
    if (c(pointer) == ':') {
      // 6.2.1. If compress is non-null, IPv6-multiple-compression validation error, failure.
      if (compress) return std::nullopt;
      // 6.2.2. Increase pointer and pieceIndex by 1, set compress to pieceIndex, and continue.
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    // 6.3. Let value and length be 0.
    unsigned value = 0;
    std::size_t length = 0;
    // 6.4. While length is less than 4 and c is an ASCII hex digit, add it to value.
    while (length < 4 && c(pointer) != -1 && is_ascii_hex_digit(static_cast<char>(c(pointer)))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(static_cast<char>(c(pointer))));
      ++pointer;
      ++length;
    }
    // 6.5. If c is U+002E (.):
    if (c(pointer) == '.') {
      // 6.5.1. If length is 0, IPv4-in-IPv6-invalid-code-point validation error, failure.
      if (length == 0) return std::nullopt;
      // 6.5.2. Decrease pointer by length.
      pointer -= length;
      // 6.5.3. If pieceIndex is greater than 6, IPv4-in-IPv6-too-many-pieces, failure.
      if (piece_index > 6) return std::nullopt;
      // 6.5.4. Let numbersSeen be 0.
      int numbers_seen = 0;
      // 6.5.5. While c is not the EOF code point:
      while (c(pointer) != -1) {
        // 6.5.5.1. Let ipv4Piece be null.
        int ipv4_piece = -1;
        // 6.5.5.2. If numbersSeen is greater than 0: if c is a "." and numbersSeen < 4,
        //          increase pointer by 1; otherwise failure.
        if (numbers_seen > 0) {
          if (c(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        // 6.5.5.3. If c is not an ASCII digit, IPv4-in-IPv6-invalid-code-point, failure.
        if (c(pointer) == -1 || !is_ascii_digit(static_cast<char>(c(pointer)))) return std::nullopt;
        // 6.5.5.4. While c is an ASCII digit:
        while (c(pointer) != -1 && is_ascii_digit(static_cast<char>(c(pointer)))) {
          const int number = c(pointer) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A leading zero: IPv4-in-IPv6-invalid-code-point validation error, failure.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          // If ipv4Piece is greater than 255, IPv4-in-IPv6-out-of-range-part, failure.
          if (ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        // 6.5.5.5. Set address[pieceIndex] to address[pieceIndex] × 0x100 + ipv4Piece.
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        // 6.5.5.6. Increase numbersSeen by 1.
        ++numbers_seen;
        // 6.5.5.7. If numbersSeen is 2 or 4, increase pieceIndex by 1.
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      // 6.5.6. If numbersSeen is not 4, IPv4-in-IPv6-too-few-parts validation error, failure.
      if (numbers_seen != 4) return std::nullopt;
      // 6.5.7. Break.
      break;
    }
    // 6.6. Otherwise, if c is U+003A (:): increase pointer by 1; if c is then the EOF code
    //      point, IPv6-invalid-code-point validation error, return failure.
    if (c(pointer) == ':') {
      ++pointer;
      if (c(pointer) == -1) return std::nullopt;
    } else if (c(pointer) != -1) {
      // 6.7. Otherwise, if c is not the EOF code point, IPv6-invalid-code-point, failure.
      return std::nullopt;
    }
    // 6.8. Set address[pieceIndex] to value. 6.9. Increase pieceIndex by 1.
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // 7. If compress is non-null: move the pieces after compress to the end.
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // 8. Otherwise, if compress is null and pieceIndex is not 8, IPv6-too-few-pieces, failure.
    return std::nullopt;
  }
  // 9. Return address.
  return address;
}

// The IPv6 serialiser (without the brackets).
std::string serialize_ipv6(const Ipv6Address& address) {
  // 2. Let compress be the index of the first IPv6 piece in the first longest sequence of
  //    address's IPv6 pieces that are 0, if that sequence is longer than 1.
  std::optional<std::size_t> compress;
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_length = j - i;
      compress = i;
    }
    i = j;
  }
  std::string output;
  bool ignore0 = false;
  constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t piece_index = 0; piece_index < 8; ++piece_index) {
    // 5.1. If ignore0 is true and address[pieceIndex] is 0, then continue.
    if (ignore0 && address[piece_index] == 0) continue;
    // 5.2. Otherwise, if ignore0 is true, set ignore0 to false.
    ignore0 = false;
    // 5.3. If compress is pieceIndex: append the separator ("::" when pieceIndex is 0, ":"
    //      otherwise), set ignore0 to true and continue.
    if (compress == piece_index) {
      output += piece_index == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    // 5.4. Append address[pieceIndex], represented as the shortest lowercase hexadecimal.
    const std::uint16_t piece = address[piece_index];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (piece >> shift) & 0xF;
      if (nibble != 0 || started || shift == 0) {
        output += kHex[nibble];
        started = true;
      }
    }
    // 5.5. If pieceIndex is not 7, append U+003A (:).
    if (piece_index != 7) output += ':';
  }
  return output;
}

// The opaque-host parser.
std::optional<Host> parse_opaque_host(std::string_view input) {
  // 1. If input contains a forbidden host code point, host-invalid-code-point validation
  //    error, return failure.
  for (char c : input) {
    if (is_forbidden_host_code_point(c)) return std::nullopt;
  }
  // 4. Return the result of running UTF-8 percent-encode on input using the C0 control
  //    percent-encode set.
  return Host{HostKind::opaque, percent_encode(input, EncodeSet::c0_control)};
}

bool is_ascii(std::string_view s) noexcept {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// UTS #46 errors that the URL Standard's options switch off: CheckHyphens=false and
// VerifyDnsLength=false. ICU reports them regardless of its options.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

const UIDNA* uts46(bool be_strict) {
  // Created once; ICU allows concurrent use of one UIDNA object.
  static const UIDNA* const lenient = [] {
    UErrorCode error = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                               UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                           &error);
  }();
  static const UIDNA* const strict = [] {
    UErrorCode error = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_USE_STD3_RULES |
                               UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                           &error);
  }();
  return be_strict ? strict : lenient;
}

// UTS #46 ToASCII with the URL Standard's options; nullopt on failure.
std::optional<std::string> uts46_to_ascii(std::string_view domain, bool be_strict) {
  const UIDNA* idna = uts46(be_strict);
  if (idna == nullptr) return std::nullopt;
  std::string output(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode error = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length = uidna_nameToASCII_UTF8(
        idna, domain.data(), static_cast<std::int32_t>(domain.size()), output.data(),
        static_cast<std::int32_t>(output.size()), &info, &error);
    if (error == U_BUFFER_OVERFLOW_ERROR) {
      output.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(error)) return std::nullopt;
    std::uint32_t errors = info.errors;
    if (!be_strict) errors &= ~kIgnoredIdnaErrors;
    if (errors != 0) return std::nullopt;
    output.resize(static_cast<std::size_t>(length));
    return output;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Host> parse_host(std::string_view input, bool is_opaque) {
  // 1. If input starts with U+005B ([):
  if (!input.empty() && input.front() == '[') {
    // 1.1. If input does not end with U+005D (]), IPv6-unclosed validation error, failure.
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    // 1.2. Return the result of IPv6 parsing input with its leading [ and trailing ] removed.
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    std::string serialized = "[";
    serialized.append(serialize_ipv6(*address)).append("]");
    return Host{HostKind::ipv6, std::move(serialized)};
  }
  // 2. If isOpaque is true, then return the result of opaque-host parsing input.
  if (is_opaque) return parse_opaque_host(input);
  // 3. Assert: input is not the empty string.
  // 4. Let domain be the result of running UTF-8 decode without BOM on the percent-decoding
  //    of input.
  const std::string domain = utf8_sanitize(percent_decode(input));
  // 5. Let asciiDomain be the result of running domain to ASCII with domain and false.
  // 6. If asciiDomain is failure, then return failure.
  auto ascii_domain = domain_to_ascii(domain, false);
  if (!ascii_domain) return std::nullopt;
  // 7. If asciiDomain ends in a number, then return the result of IPv4 parsing asciiDomain.
  if (ends_in_a_number(*ascii_domain)) {
    const auto address = parse_ipv4(*ascii_domain);
    if (!address) return std::nullopt;
    return Host{HostKind::ipv4, serialize_ipv4(*address)};
  }
  // 8. Return asciiDomain.
  return Host{HostKind::domain, std::move(*ascii_domain)};
}

}  // namespace url::detail

namespace url {

std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  std::string result;
  if (!be_strict && detail::is_ascii(domain)) {
    // An all-ASCII domain never fails here: UTS #46 errors are only validation errors for it,
    // and ToASCII's mapping of ASCII is lower-casing.
    result.reserve(domain.size());
    for (char c : domain) result += detail::ascii_lower(c);
  } else {
    // 1. Let result be the result of running UTS #46's ToASCII with domain_name set to domain,
    //    CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength set to beStrict, CheckBidi and
    //    CheckJoiners set to true, Transitional_Processing set to false.
    // 2. If result is a failure value, domain-to-ASCII validation error, return failure.
    auto converted = detail::uts46_to_ascii(utf8_sanitize(domain), be_strict);
    if (!converted) return std::nullopt;
    result = std::move(*converted);
  }
  // 3. If result is the empty string, domain-to-ASCII validation error, return failure.
  if (result.empty()) return std::nullopt;
  // 4. If result contains a forbidden domain code point, domain-invalid-code-point validation
  //    error, return failure.
  for (char c : result) {
    if (detail::is_forbidden_domain_code_point(c)) return std::nullopt;
  }
  // 5. Return result.
  return result;
}

}  // namespace url
