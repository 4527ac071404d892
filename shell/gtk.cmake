# shell_gtk: the Linux backend (GTK 3, WebKitGTK 4.1, libayatana-appindicator3, GIO). The only
# target that sees the toolkit.
find_package(PkgConfig REQUIRED)
# sqlite3: the web engine's stores are SQLite files, checked before the engine opens them.
pkg_check_modules(SHELL_GTK_DEPS IMPORTED_TARGET GLOBAL
  gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 gio-2.0 gdk-pixbuf-2.0 sqlite3)

if(SHELL_GTK_DEPS_FOUND)
  add_library(shell_gtk STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/appearance.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/asset_scheme.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/backend.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/downloads.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/drops.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/engine_settings.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/file_drops.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/environment.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/find_bar.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/gobject.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/media.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/menu.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/notifications.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/paste.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/life_signs.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/spelling.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/tray.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/website_data.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/window.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/window_controls.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/bridge.cpp)
  # The bridge's two halves, shared with the macOS backend, and the page halves of the image
  # paste and of dropped files.
  shell_embed_page_scripts(shell_gtk shell::gtk::js ${CMAKE_CURRENT_SOURCE_DIR}/js/bridge_page.js
                           ${CMAKE_CURRENT_SOURCE_DIR}/js/bridge_isolated.js
                           ${CMAKE_CURRENT_SOURCE_DIR}/js/paste_image.js
                           ${CMAKE_CURRENT_SOURCE_DIR}/js/drop_files.js)
  target_include_directories(shell_gtk
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/gtk/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/gtk)
  target_link_libraries(shell_gtk PUBLIC shell_core PRIVATE PkgConfig::SHELL_GTK_DEPS)
  # Test builds compile in the loopback proxy and test-authority hooks; release builds do not.
  target_compile_definitions(shell_gtk PRIVATE SHELL_TEST_HOOKS=$<BOOL:${SHELL_TEST_HOOKS}>)

  # The bubblewrap and D-Bus proxy that WebKit launches for its sandbox are absolute paths built
  # into the library; the backend decides on the sandbox with these very programs (a bwrap
  # earlier on PATH is not the one that would run). Read from the installed library once.
  if(NOT SHELL_GTK_BWRAP OR NOT SHELL_GTK_DBUS_PROXY)
    find_library(SHELL_GTK_WEBKIT_LIBRARY NAMES webkit2gtk-4.1
                 HINTS ${SHELL_GTK_DEPS_LIBRARY_DIRS} NO_CACHE)
    get_filename_component(webkit_library "${SHELL_GTK_WEBKIT_LIBRARY}" REALPATH)
    file(STRINGS "${webkit_library}" webkit_helpers REGEX "^/[^ ]*/(bwrap|xdg-dbus-proxy)$")
    foreach(helper IN LISTS webkit_helpers)
      if(helper MATCHES "/bwrap$")
        set(SHELL_GTK_BWRAP "${helper}" CACHE FILEPATH "bubblewrap as WebKit launches it")
      else()
        set(SHELL_GTK_DBUS_PROXY "${helper}" CACHE FILEPATH "xdg-dbus-proxy as WebKit launches it")
      endif()
    endforeach()
    if(NOT SHELL_GTK_BWRAP OR NOT SHELL_GTK_DBUS_PROXY)
      message(FATAL_ERROR "WebKitGTK (${webkit_library}) names no bwrap or xdg-dbus-proxy; set "
                          "SHELL_GTK_BWRAP and SHELL_GTK_DBUS_PROXY to the paths it launches")
    endif()
    message(STATUS "WebKit's sandbox helpers: ${SHELL_GTK_BWRAP}, ${SHELL_GTK_DBUS_PROXY}")
  endif()
  target_compile_definitions(shell_gtk PRIVATE SHELL_GTK_BWRAP="${SHELL_GTK_BWRAP}"
                                               SHELL_GTK_DBUS_PROXY="${SHELL_GTK_DBUS_PROXY}")
endif()
