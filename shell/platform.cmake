# shell_platform: the system calls that differ between Linux and macOS, behind portable
# declarations (shell/platform/include/shell/platform/): owned descriptors, local sockets and
# their peer's user, the wake-up descriptor, this executable's path, descriptors closed for exec,
# the per-user runtime and log folders, the folder-relative exchange the updater installs with,
# the process runner and the system's name. posix.cpp holds what both systems share; linux.cpp
# or macos.cpp the rest.
if(APPLE)
  set(SHELL_PLATFORM_SYSTEM ${CMAKE_CURRENT_SOURCE_DIR}/platform/src/macos.cpp)
else()
  set(SHELL_PLATFORM_SYSTEM ${CMAKE_CURRENT_SOURCE_DIR}/platform/src/linux.cpp)
endif()
add_library(shell_platform STATIC ${CMAKE_CURRENT_SOURCE_DIR}/platform/src/posix.cpp
                                  ${SHELL_PLATFORM_SYSTEM})
target_include_directories(shell_platform PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/platform/include)
# shell_platform_macos_services: the per-user services of macOS (shell/platform/macos: log
# folder, peer check, bundle exchange, administrator run) behind their own plain-data seam, over
# the Objective-C runtime's declarations (objc.hpp), which the backend's glue shares. Built
# everywhere: its tests run here against a stand-in runtime (tests/macos).
add_library(shell_platform_macos_services STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/macos/services.cpp)
target_include_directories(shell_platform_macos_services
  PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/platform/macos/include)
if(APPLE)
  target_link_libraries(shell_platform PRIVATE shell_platform_macos_services)
endif()
