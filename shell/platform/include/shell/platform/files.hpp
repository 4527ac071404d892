// File-system calls that differ between the systems, relative to an open folder.
#pragma once

#include <cstddef>
#include <filesystem>

#include "shell/platform/fd.hpp"

namespace shell::platform {

// Exchanges two entries of the folder open at `dir` in one step (renameat2 RENAME_EXCHANGE on
// Linux, renameatx_np RENAME_SWAP on macOS): both names keep their old targets or both are
// swapped. False with errno set when the system or the file system cannot.
bool exchange_at(int dir, const char* first, const char* second) noexcept;

// Renames `from` to `to` in the folder open at `dir`, failing (errno EEXIST) when `to` exists
// rather than replacing it.
bool rename_exclusive_at(int dir, const char* from, const char* to) noexcept;

// A file without a name in the folder `dir`, open for reading and writing (O_TMPFILE on Linux),
// or, where the file system cannot make one, a private file (0600) removed at once. Empty with
// errno set on failure.
Fd unnamed_file(const std::filesystem::path& dir);

// Fills `out` with `size` (at most 256) bytes from the system's random source; false on failure.
bool fill_random(void* out, std::size_t size) noexcept;

// A pipe whose two ends are close-on-exec; false with errno set on failure.
bool make_pipe(Fd& read, Fd& write) noexcept;

}  // namespace shell::platform
