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
if(APPLE)
  # The log folder's form and the socket peer's user come from the glue's per-user services.
  target_link_libraries(shell_platform PRIVATE shell_macos_glue)
endif()
