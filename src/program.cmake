# vornix_program: start-up, logging set-up, tray, watchdog and the program's handlers (every
# source of lib/ and desktop/ except main.cpp, run.cpp and the pure rules of pure.cmake).
# zel-hub-desktop: main and run (which needs the backend) on the GTK backend.
file(GLOB_RECURSE VORNIX_PROGRAM_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_LIST_DIR}/lib/*.cpp ${CMAKE_CURRENT_LIST_DIR}/desktop/*.cpp)
list(FILTER VORNIX_PROGRAM_SOURCES EXCLUDE REGEX
     "/lib/(main|run|url_predicates|navigation_decision|deep_link_classify)\\.cpp$|/desktop/activity\\.cpp$")

add_library(vornix_program STATIC ${VORNIX_PROGRAM_SOURCES})
target_include_directories(vornix_program PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vornix_program PUBLIC shell_interface url vornix_settings vornix_config_data)
target_link_libraries(vornix_program PRIVATE shell_updater_plugin)
if(TARGET vornix_rules)
  target_link_libraries(vornix_program PUBLIC vornix_rules)
endif()

if(TARGET shell_gtk)
  add_executable(zel-hub-desktop ${CMAKE_CURRENT_LIST_DIR}/lib/main.cpp ${CMAKE_CURRENT_LIST_DIR}/lib/run.cpp)
  # shell_updater: --version reports the package kind marked into the executable.
  target_link_libraries(zel-hub-desktop PRIVATE vornix_program shell_gtk shell_updater)
  # The toolkit's libraries come first among the program's needed libraries. The dynamic
  # linker looks symbols up in that order (breadth first), and the web view's libraries resolve
  # tens of thousands of them at start-up; with the updater's libraries (libcurl, libarchive and
  # theirs) ahead, each of those lookups went through some forty extra objects first.
  target_link_options(zel-hub-desktop BEFORE PRIVATE
    "SHELL:-Wl,--push-state,--no-as-needed -lwebkit2gtk-4.1 -ljavascriptcoregtk-4.1 -lgtk-3 -lgdk-3 -lgio-2.0 -lgobject-2.0 -lglib-2.0 -Wl,--pop-state")
endif()
