// UTF-8 decoding by the Encoding Standard's rules: the one decoder of this code base.
//
// A well-formed sequence is 1 to 4 bytes encoding a scalar value in its shortest form: overlong
// forms, surrogates (U+D800 to U+DFFF), values past U+10FFFF and truncated sequences are
// ill-formed. An ill-formed sequence is read as its maximal subpart (the longest start of a
// well-formed sequence, at least one byte), which the standard's decoder turns into one U+FFFD.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace url {

// One step of decoding.
struct Utf8Step {
  char32_t code_point = 0;  // the decoded scalar value; U+FFFD when not valid
  std::size_t length = 0;   // bytes read: 1 to 4 (0 only for empty input)
  bool valid = false;       // false: the bytes read are an ill-formed sequence's maximal subpart
};

// Decodes the code point that `bytes` starts with.
Utf8Step decode_utf8(std::string_view bytes) noexcept;

// Whether all of `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` with every ill-formed sequence replaced by U+FFFD: valid UTF-8, as the standard's
// decoder with replacement reads it.
std::string utf8_sanitize(std::string_view bytes);

}  // namespace url
