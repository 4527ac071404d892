# Compile-only cross build for macOS 11 on x86-64 with clang-19 and libc++ 19, without an SDK:
# the sysroot is an empty folder, so a translation unit compiles only when it includes the
# project's own declarations and the freestanding part of the standard library. Nothing is
# linked; CMake's own checks build static libraries instead of programs.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_OSX_ARCHITECTURES x86_64)
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0)

set(VORNIX_DARWIN_TARGET x86_64-apple-macos11)
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_C_COMPILER_TARGET ${VORNIX_DARWIN_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${VORNIX_DARWIN_TARGET})
set(CMAKE_AR llvm-ar-19 CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib-19 CACHE FILEPATH "")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(VORNIX_DARWIN_SYSROOT ${CMAKE_BINARY_DIR}/darwin-sysroot)
file(MAKE_DIRECTORY ${VORNIX_DARWIN_SYSROOT})
set(CMAKE_OSX_SYSROOT ${VORNIX_DARWIN_SYSROOT})
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")

set(CMAKE_FIND_ROOT_PATH ${VORNIX_DARWIN_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
