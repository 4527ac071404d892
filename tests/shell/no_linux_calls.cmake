# Fails when a source under one of DIRS names a call, header, file or constant only Linux has:
# such code belongs in shell/platform (linux.cpp), behind a declaration macOS implements too.
#   cmake "-DDIRS=<folder>;<folder>" -P no_linux_calls.cmake
cmake_minimum_required(VERSION 3.25)
set(linux_only
    "linux/" "sys/eventfd" "eventfd" "close_range" "/proc/" "SO_PEERCRED" "ucred" "accept4"
    "SOCK_CLOEXEC" "SOCK_NONBLOCK" "MSG_NOSIGNAL" "pipe2" "O_TMPFILE" "renameat2" "RENAME_EXCHANGE"
    "RENAME_NOREPLACE" "getrandom" "sys/random" "epoll" "inotify" "signalfd" "timerfd" "memfd")
list(JOIN linux_only "|" pattern)
set(found "")
set(count 0)
foreach(dir IN LISTS DIRS)
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${dir}/*.cpp" "${dir}/*.hpp" "${dir}/*.h")
  list(LENGTH files n)
  math(EXPR count "${count} + ${n}")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" lines REGEX "${pattern}")
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      list(APPEND found "${file}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n" text)
  message(FATAL_ERROR "Linux-only code outside shell/platform:\n${text}")
endif()
message(STATUS "${count} files name nothing only Linux has")
