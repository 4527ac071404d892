// Reading the files a person drops onto a page, for the page's drop event (see drops.hpp). Only
// a drop of `file:` URIs alone is the shell's; the files are read whole, up to a total size, and
// the page gets each one's name, type and bytes, never its path.
//
// Threads: pure functions; read_dropped_files blocks on the disk and runs off the main thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace shell::gtk {

// The most bytes one drop hands a page; a larger drop hands it nothing.
inline constexpr std::size_t max_dropped_files = 32 * 1024 * 1024;

struct DroppedFile {
  std::string name;  // the file's name for display (UTF-8), without its folder
  std::string type;  // its MIME type, "application/octet-stream" when none is known
  std::string bytes;
};

struct FileDrop {
  std::vector<DroppedFile> files;     // in the order dropped
  std::vector<std::string> problems;  // one line for each file left out, or for the whole drop
};

// Whether a drag of `uris` (a text/uri-list's entries) is files alone: at least one entry and
// every one a `file:` URI. Anything else (links, a mix) is the engine's.
bool only_file_uris(const std::vector<std::string>& uris);

// Reads the local regular files `uris` name, at most `limit` bytes in all and never more. An
// entry that names no local file, a folder, a special file, or a file that cannot be opened is
// left out with a problem line that names it; a drop whose files hold more than `limit` bytes
// together gives no files and one problem line. Never opens a file for writing, never blocks on
// a named pipe.
FileDrop read_dropped_files(const std::vector<std::string>& uris,
                            std::size_t limit = max_dropped_files);

}  // namespace shell::gtk
