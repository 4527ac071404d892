# Build settings, baked into a generated header (vornix/build_settings.hpp).
set(VORNIX_HUB_HOST "hub.vornix.app" CACHE STRING "Host of the hosted hub")
set(VORNIX_SERVICE_DOMAIN "vornix.app" CACHE STRING "Parent domain of the hub host")
set(VORNIX_APP_ID "app.vornix.hub.desktop" CACHE STRING "Application identifier (reverse domain)")
set(VORNIX_ASSET_ORIGIN "app://localhost" CACHE STRING "Origin under which the embedded pages are served")
set(VORNIX_CONNECTION_TIMEOUT_SECONDS "25" CACHE STRING "Seconds before an unready hub page is replaced by the offline page")
set(VORNIX_UPDATE_PUBKEY "" CACHE STRING "Update-signing minisign public key file, Base64 (empty: the key in configuration/update-pubkey.txt)")
set(VORNIX_UPDATE_MAX_PACKAGE_MIB "256" CACHE STRING "Largest update package the updater downloads and the update helper accepts, in MiB")
set(VORNIX_UPDATE_STALL_SECONDS "60" CACHE STRING "Seconds without a received byte after which an update request fails, when the page set no timeout")
option(VORNIX_TEST_HOOKS "Compile in the loopback proxy and test-authority hooks (never in release)" OFF)

if(VORNIX_UPDATE_PUBKEY STREQUAL "" AND EXISTS ${CMAKE_SOURCE_DIR}/configuration/update-pubkey.txt)
  file(READ ${CMAKE_SOURCE_DIR}/configuration/update-pubkey.txt VORNIX_UPDATE_PUBKEY)
  string(STRIP "${VORNIX_UPDATE_PUBKEY}" VORNIX_UPDATE_PUBKEY)
endif()

set(VORNIX_HUB_ORIGIN "https://${VORNIX_HUB_HOST}")
set(VORNIX_TEST_HOOKS_VALUE false)
if(VORNIX_TEST_HOOKS)
  set(VORNIX_TEST_HOOKS_VALUE true)
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/vornix/build_settings.hpp @ONLY)
add_library(vornix_settings INTERFACE)
target_include_directories(vornix_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
