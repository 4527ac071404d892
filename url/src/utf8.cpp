// The UTF-8 decoder and what is built on it.
#include "url/utf8.hpp"

namespace url {

// Decodes one code point from the front of the input. On failure the length is how many bytes to
// skip: 0 only for empty input, otherwise at least 1, so callers' loops advance.
Utf8Step decode_utf8(std::string_view bytes) noexcept {
  if (bytes.empty()) return {U'\uFFFD', 0, false};
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return {lead, 1, true};
  constexpr Utf8Step ill_formed_lead{U'\uFFFD', 1, false};
  std::size_t need = 0;
  char32_t code = 0;
  // The bounds of the next byte; narrower than 80..BF only for the second byte after E0 and F0
  // (overlong), ED (surrogates) and F4 (past U+10FFFF).
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    code = lead & 0x0Fu;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    code = lead & 0x07u;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    // Leads 80..C1 and F5..FF land here and consume one byte.
    return ill_formed_lead;
  }
  std::size_t seen = 1;
  for (std::size_t k = 0; k < need; ++k, ++seen) {
    if (seen >= bytes.size()) return {U'\uFFFD', seen, false};
    const auto next = static_cast<unsigned char>(bytes[seen]);
    // The offending byte is not counted, so it is decoded next as a lead: E2 41 gives length 1,
    // then 'A'.
    if (next < lower || next > upper) return {U'\uFFFD', seen, false};
    // For E2 82 AC, code goes 0x2, 0x82, 0x20AC.
    code = (code << 6) | (next & 0x3Fu);
    lower = 0x80;
    upper = 0xBF;
  }
  return {code, seen, true};
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  // Starts at the first non-ASCII byte, if there is one.
  while (i < bytes.size()) {
    const Utf8Step step = decode_utf8(bytes.substr(i));
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string utf8_sanitize(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Step step = decode_utf8(bytes.substr(i));
    if (step.valid) {
      out.append(bytes.substr(i, step.length));
    } else {
      // U+FFFD takes three bytes, so a lone FF grows the output beyond the reserved size.
      out += "\xEF\xBF\xBD";
    }
    i += step.length;
  }
  return out;
}

}  // namespace url
