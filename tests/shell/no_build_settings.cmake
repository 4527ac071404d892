# Fails when a file under DIR names the program's build settings: the shell gets the product's
# settings from its Context and its backend options, never from the generated header.
#   cmake -DDIR=<folder> -P no_build_settings.cmake
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE files LIST_DIRECTORIES false
     "${DIR}/*.cpp" "${DIR}/*.hpp" "${DIR}/*.h" "${DIR}/*.mm" "${DIR}/*.cmake" "${DIR}/*.txt")
set(found "")
foreach(file IN LISTS files)
  file(STRINGS "${file}" lines REGEX "build::|vornix/build_settings|vornix_settings")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    list(APPEND found "${file}: ${line}")
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n" text)
  message(FATAL_ERROR "the shell names the program's build settings:\n${text}")
endif()
list(LENGTH files count)
message(STATUS "${count} files under ${DIR} name no build setting")
