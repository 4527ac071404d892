# shell_macos_glue: the macOS glue (shell/macos/glue) compiled here, for its tests against GCC's
# Objective-C runtime; the darwin preset compiles the same sources for macOS (darwin.cmake).
add_library(shell_macos_glue STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/macos/glue/app.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/macos/glue/notifications.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/macos/glue/status.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/macos/glue/webview.cpp)
target_include_directories(shell_macos_glue PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/macos/include)
