// JSON-lines output of zel-hub-inspect. Main thread only.
#pragma once

#include <iosfwd>
#include <string_view>

#include <nlohmann/json.hpp>

namespace inspect {

// Writes `value` compactly on one line and flushes. Byte sequences that are not UTF-8 are
// replaced by U+FFFD, so every line is valid UTF-8 JSON whatever the input was.
void write_line(std::ostream& out, const nlohmann::json& value);

// A JSON string from arbitrary bytes (NUL included).
inline nlohmann::json text(std::string_view bytes) {
  return nlohmann::json(std::string(bytes));
}

}  // namespace inspect
