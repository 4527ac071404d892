# shell_macos_glue: the macOS glue (shell/macos/glue) compiled here, for its tests against GCC's
# Objective-C runtime; the darwin preset compiles the same sources for macOS (darwin.cmake).
add_library(shell_macos_glue STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/macos/glue/app.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/macos/glue/notifications.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/macos/glue/status.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/macos/glue/webview.cpp)
target_include_directories(shell_macos_glue PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/macos/include
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/macos/include)

# shell_macos: the backend's services over the glue (shell/macos/backend), with the bridge's two
# halves that the Linux backend uses too.
if(TARGET shell_core)
  add_library(shell_macos STATIC ${CMAKE_CURRENT_SOURCE_DIR}/macos/backend/backend.cpp)
  shell_embed_page_scripts(shell_macos shell::macos::js ${CMAKE_CURRENT_SOURCE_DIR}/js/bridge_page.js
                           ${CMAKE_CURRENT_SOURCE_DIR}/js/bridge_isolated.js)
  target_include_directories(shell_macos PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/macos/backend/include)
  target_link_libraries(shell_macos PUBLIC shell_core PRIVATE shell_macos_glue)
endif()
