# Turns a page script into a C++ string constant (cmake -P).
#   INPUT       the .js file
#   OUTPUT      the .cpp file to write
#   NAME        the constant's name in namespace program
#   HUB_ORIGIN  replaces @HUB_ORIGIN@
#   PANEL_FRAME (optional) a .js snippet that replaces @PANEL_FRAME@: the panels' shared frame
# The script keeps its other @NAME@ tokens for the program to fill in. A single trailing line
# feed of the file is dropped, so the constant ends where the script does.
cmake_minimum_required(VERSION 3.25)

foreach(var INPUT OUTPUT NAME HUB_ORIGIN)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_js.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" script)
string(REGEX REPLACE "\n$" "" script "${script}")
string(REPLACE "@HUB_ORIGIN@" "${HUB_ORIGIN}" script "${script}")
if(DEFINED PANEL_FRAME)
  file(READ "${PANEL_FRAME}" frame)
  string(STRIP "${frame}" frame)
  string(REPLACE "@PANEL_FRAME@" "${frame}" script "${script}")
endif()

set(delimiter "vornix_js")
string(FIND "${script}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "embed_js.cmake: ${INPUT} contains the raw-string delimiter")
endif()

file(WRITE "${OUTPUT}"
"// Generated from ${INPUT} at build time. Do not edit.
#include <string_view>

namespace program {
extern const std::string_view ${NAME};
const std::string_view ${NAME} = R\"${delimiter}(${script})${delimiter}\";
}  // namespace program
")
