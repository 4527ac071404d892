# shell_interface: the portable headers the program builds against (no toolkit header).
find_package(nlohmann_json 3 REQUIRED)
find_package(Threads REQUIRED)

add_library(shell_interface INTERFACE)
target_include_directories(shell_interface INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_compile_definitions(shell_interface INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(shell_interface INTERFACE nlohmann_json::nlohmann_json Threads::Threads)
if(TARGET url)
  target_link_libraries(shell_interface INTERFACE url)
else()
  # The URL library's headers, until its target exists.
  target_include_directories(shell_interface INTERFACE ${PROJECT_SOURCE_DIR}/url/include)
endif()
