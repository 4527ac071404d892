# vornix_rules: the program's pure decisions (URL predicates, the navigation decision, deep-link
# classification and the activity-link validators). No I/O, no state, no toolkit: url and the
# build settings only, so the shell backends, the tools and the tests can all share them.
add_library(vornix_rules STATIC
  ${CMAKE_CURRENT_LIST_DIR}/lib/url_predicates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lib/navigation_decision.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lib/deep_link_classify.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop/activity.cpp)
target_include_directories(vornix_rules PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vornix_rules PUBLIC url vornix_settings)
