// The website data the web engine keeps in the data folder (cookies, local storage, IndexedDB),
// checked before the engine opens it (shell::gtk only).
//
// A store the engine finds damaged (a write cut off by a crash or a full disk, a disk error,
// garbage) makes it fail, or delete the store with whatever could still be read from it. Each
// damaged SQLite store is therefore set aside first: renamed, with the files SQLite keeps beside
// it, to "<name>.damaged-YYYY-MM-DD" (the UTC date, "-2", "-3"... after it when that name is
// taken), so that the engine starts a fresh one and the old one is still there to be rescued.
//
// Threads: any, before the web context that uses the folder exists.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace shell::gtk {

struct SetAsideStore {
  std::string kind;             // "cookies", "local_storage" or "indexeddb"
  std::filesystem::path store;  // where it was
  std::filesystem::path kept;   // where it is now
};

// The cookie store: the persistent cookie file the backend gives the engine.
inline constexpr const char* cookie_store_name = "cookies.sqlite";

// Checks the cookie store and the engine's storage databases under `data_dir` and sets the
// damaged ones aside. A store that cannot be read for another reason (it is locked, the disk
// fails while reading) is left as it is. Never throws.
std::vector<SetAsideStore> set_aside_damaged_stores(const std::filesystem::path& data_dir,
                                                    std::chrono::system_clock::time_point now);

}  // namespace shell::gtk
