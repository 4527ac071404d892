// This process's executable and what a process does before it executes another program.
#pragma once

#include <filesystem>

namespace shell::platform {

// The absolute path this process's executable was started from, links resolved; empty when the
// system does not say. Read it early: once an update replaces the file, the path names the new
// program.
std::filesystem::path executable_path();

// A path that executes this very program even after its file was replaced or removed
// (/proc/self/exe on Linux), or else the path it was started from (on macOS, which offers no
// such path); empty when neither is known.
std::filesystem::path running_image_path();

// Marks every descriptor from 3 up close-on-exec, so that a program this process executes next
// starts with standard input, output and error only. Safe between fork and exec.
void close_inherited_descriptors_on_exec() noexcept;

}  // namespace shell::platform
