# shell_macos_glue: the macOS glue (shell/macos/glue) compiled here, for its tests against GCC's
# Objective-C runtime; the darwin preset compiles the same sources for macOS (darwin.cmake).
add_library(shell_macos_glue STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/macos/glue/app.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/macos/glue/notifications.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/macos/glue/status.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/macos/glue/webview.cpp)
target_include_directories(shell_macos_glue PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/macos/include
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/macos/include)

# shell_macos: the Backend contract over the glue (shell/macos/backend), with the bridge's page
# scripts that the Linux backend uses too.
if(TARGET shell_core)
  set(SHELL_MACOS_JS ${CMAKE_CURRENT_SOURCE_DIR}/gtk/js/bridge_page.js
                     ${CMAKE_CURRENT_SOURCE_DIR}/gtk/js/bridge_isolated.js
                     ${CMAKE_CURRENT_SOURCE_DIR}/gtk/js/open_links.js
                     ${CMAKE_CURRENT_SOURCE_DIR}/gtk/js/notification.js)
  set(SHELL_MACOS_JS_SOURCE ${CMAKE_BINARY_DIR}/generated/shell_macos/bridge_js.cpp)
  add_custom_command(
    OUTPUT ${SHELL_MACOS_JS_SOURCE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/shell_macos
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${SHELL_MACOS_JS_SOURCE} -DNAMESPACE=shell::macos::js
            "-DINPUTS=${SHELL_MACOS_JS}" -P ${CMAKE_CURRENT_SOURCE_DIR}/gtk/js/embed.cmake
    DEPENDS ${SHELL_MACOS_JS} ${CMAKE_CURRENT_SOURCE_DIR}/gtk/js/embed.cmake
    COMMENT "Embedding the bridge's page scripts for the macOS backend"
    VERBATIM)
  add_library(shell_macos STATIC ${CMAKE_CURRENT_SOURCE_DIR}/macos/backend/backend.cpp
                                 ${SHELL_MACOS_JS_SOURCE})
  target_include_directories(shell_macos PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/macos/backend/include)
  target_link_libraries(shell_macos PUBLIC shell_core PRIVATE shell_macos_glue)
endif()
