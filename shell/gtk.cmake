# shell_gtk: the Linux backend (GTK 3, WebKitGTK 4.1, libayatana-appindicator3, GIO). The only
# target that sees the toolkit.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SHELL_GTK_DEPS IMPORTED_TARGET GLOBAL
  gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 gio-2.0 gdk-pixbuf-2.0)

if(SHELL_GTK_DEPS_FOUND)
  add_library(shell_gtk STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/backend.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/environment.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/notifications.cpp)
  target_include_directories(shell_gtk
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/gtk/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/gtk)
  target_link_libraries(shell_gtk PUBLIC shell_core PRIVATE PkgConfig::SHELL_GTK_DEPS vornix_settings)
endif()
