# shell_fake: an in-memory backend that records every request, for unit tests.
add_library(shell_fake STATIC ${CMAKE_CURRENT_SOURCE_DIR}/fake/fake.cpp)
target_include_directories(shell_fake PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/fake/include)
target_link_libraries(shell_fake PUBLIC shell_core)
