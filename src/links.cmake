# The navigation guard's hand-off script: src/lib/js/handoff.js becomes a C++ string constant of
# vornix_program at build time (the hub origin filled in), so page script never lives in C++
# string literals.
set(VORNIX_HANDOFF_JS ${CMAKE_CURRENT_LIST_DIR}/lib/js/handoff.js)
set(VORNIX_HANDOFF_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/handoff_script.cpp)
add_custom_command(
  OUTPUT ${VORNIX_HANDOFF_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${VORNIX_HANDOFF_JS} -DOUTPUT=${VORNIX_HANDOFF_CPP}
          -DNAME=handoff_script_template -DHUB_ORIGIN=${VORNIX_HUB_ORIGIN}
          -P ${CMAKE_CURRENT_LIST_DIR}/lib/js/embed_js.cmake
  DEPENDS ${VORNIX_HANDOFF_JS} ${CMAKE_CURRENT_LIST_DIR}/lib/js/embed_js.cmake
  COMMENT "Embedding the hand-off script"
  VERBATIM)
if(TARGET vornix_program)
  target_sources(vornix_program PRIVATE ${VORNIX_HANDOFF_CPP})
endif()
