# shell_core: the portable implementation (state, runtime, assets, IPC decoding, dispatch).
find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

file(GLOB SHELL_CORE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/core/*.cpp)
add_library(shell_core STATIC ${SHELL_CORE_SOURCES})
# The opener's link script, which the opener service hands to every page.
shell_embed_page_scripts(shell_core shell::js ${CMAKE_CURRENT_SOURCE_DIR}/js/open_links.js)
target_include_directories(shell_core PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/core)
target_link_libraries(shell_core
  PUBLIC shell_interface
  PRIVATE PkgConfig::BROTLIDEC)
target_link_libraries(shell_core PRIVATE shell_platform)
