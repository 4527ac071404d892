# The compile-only darwin build (configure preset `darwin`): every translation unit of the macOS
# glue compiled to Mach-O objects for x86_64-apple-macos11, warnings as errors, and the objects'
# imported symbols checked against imports.allow, so a stray Linux, glibc or SDK-only symbol
# fails the build.
file(GLOB SHELL_MACOS_GLUE CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/glue/*.cpp
     ${CMAKE_CURRENT_LIST_DIR}/../platform/macos/*.cpp)
add_library(shell_macos_darwin OBJECT ${SHELL_MACOS_GLUE})
target_include_directories(shell_macos_darwin PRIVATE ${CMAKE_CURRENT_LIST_DIR}/include
                                                      ${CMAKE_CURRENT_LIST_DIR}/../platform/macos/include)
target_compile_options(shell_macos_darwin PRIVATE -Wall -Wextra -Werror -fno-exceptions -fno-rtti)

find_program(SHELL_LLVM_NM NAMES llvm-nm-19 REQUIRED)
add_custom_target(shell_macos_imports ALL
  COMMAND ${CMAKE_COMMAND} -DNM=${SHELL_LLVM_NM}
          -DALLOW=${CMAKE_CURRENT_LIST_DIR}/imports.allow
          "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:shell_macos_darwin>,|>"
          -P ${CMAKE_CURRENT_LIST_DIR}/check_imports.cmake
  DEPENDS shell_macos_darwin ${CMAKE_CURRENT_LIST_DIR}/imports.allow
  COMMENT "Checking the macOS glue's imported symbols"
  VERBATIM)
