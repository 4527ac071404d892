# shell_updater: release manifests, semantic versions, minisign verification, the HTTPS client,
# and installation of update packages. No toolkit, no GLib.
find_package(PkgConfig REQUIRED)
pkg_check_modules(UPDATER_DEPS REQUIRED IMPORTED_TARGET libsodium libarchive)
# libcurl: headers at build time; the library itself is loaded on the first request (http.cpp).
pkg_check_modules(UPDATER_CURL REQUIRED IMPORTED_TARGET libcurl)
find_package(nlohmann_json 3 REQUIRED)

add_library(shell_updater STATIC
  updater/src/manifest.cpp
  updater/src/minisign.cpp
  updater/src/platform.cpp
  updater/src/http.cpp
  updater/src/install.cpp
  updater/src/deb.cpp
  updater/src/updater.cpp)
# The shell's header-only version type (shell/version.hpp) is the updater's; only the header
# folder is needed, not the shell's libraries (the update helper links shell_updater alone).
target_include_directories(shell_updater PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/updater/include
                                                ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(shell_updater
  PUBLIC nlohmann_json::nlohmann_json PkgConfig::UPDATER_DEPS ${CMAKE_DL_LIBS}
  PRIVATE shell_platform)
target_include_directories(shell_updater PRIVATE ${UPDATER_CURL_INCLUDE_DIRS})
# Test builds compile in the test authority and the helper's test key; release builds do not.
target_compile_definitions(shell_updater PRIVATE SHELL_TEST_HOOKS=$<BOOL:${SHELL_TEST_HOOKS}>)

# shell_updater_plugin: the "updater" plug-in, the page-facing commands over shell_updater.
add_library(shell_updater_plugin STATIC updater/src/plugin.cpp)
target_link_libraries(shell_updater_plugin
  PUBLIC shell_updater shell_interface
  PRIVATE shell_platform)
# Test builds read the per-run key, authority and proxy from the environment; release builds do not.
target_compile_definitions(shell_updater_plugin PRIVATE SHELL_TEST_HOOKS=$<BOOL:${SHELL_TEST_HOOKS}>)
