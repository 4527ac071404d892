/*
 * Dumps without indentation, so the newline added here is the only raw one; line breaks inside
 * strings come out escaped.
 */
#include "output.hpp"

#include <ostream>

namespace inspect {

void write_line(std::ostream& out, const nlohmann::json& value) {
  out << value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
}

}  // namespace inspect
