#include "website_data.hpp"

#include <sqlite3.h>

#include <array>
#include <cctype>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace shell::gtk {
namespace {

namespace fs = std::filesystem;

// The files SQLite keeps beside a database while it is in use.
constexpr std::array<std::string_view, 3> companions = {"-wal", "-shm", "-journal"};

// The engine's storage databases anywhere under the data folder, by file name: local storage in
// "localstorage/<origin>.localstorage" (or "localstorage.sqlite3" in an origin's folder of
// "storage/"), IndexedDB in "IndexedDB.sqlite3" (under "databases/indexeddb/" or "storage/").
const char* storage_kind(std::string_view file_name) {
  if (file_name == "localstorage.sqlite3") return "local_storage";
  if (file_name.size() > 13 && file_name.ends_with(".localstorage")) return "local_storage";
  if (file_name == "IndexedDB.sqlite3") return "indexeddb";
  return nullptr;
}

enum class Health { sound, damaged, unknown };

bool means_damage(int code) {
  code &= 0xff;  // the primary code of an extended one
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// "file:" URI of a path, for SQLite's URI parameters.
std::string file_uri(const fs::path& file) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const unsigned char c : file.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri.push_back(static_cast<char>(c));
    } else {
      uri += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return uri;
}

// SQLite's own check of every page. Only answers that say the bytes themselves are wrong count
// as damage; a store that is busy or cannot be read is left alone. `as_is`: the file alone, read
// only, touching nothing (no journal is rolled back, no index rebuilt); otherwise opened as the
// engine opens it, which lets a journal beside it restore it.
Health health_of(const fs::path& file, bool as_is) {
  sqlite3* db = nullptr;
  const int rc = as_is ? sqlite3_open_v2((file_uri(file) + "?immutable=1").c_str(), &db,
                                         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr)
                       : sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  Health health = means_damage(rc) ? Health::damaged : Health::unknown;
  sqlite3_stmt* statement = nullptr;
  if (rc == SQLITE_OK) {
    const int prepared = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &statement, nullptr);
    if (means_damage(prepared)) health = Health::damaged;
  }
  if (statement != nullptr) {
    health = Health::sound;
    int stepped = SQLITE_OK;
    while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      if (text == nullptr || std::strcmp(text, "ok") != 0) health = Health::damaged;
    }
    if (stepped != SQLITE_DONE && health == Health::sound) {
      health = means_damage(stepped) ? Health::damaged : Health::unknown;
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);  // also after a failed open, which may leave a handle
  return health;
}

bool has_companion(const fs::path& store) {
  std::error_code ec;
  for (std::string_view suffix : companions) {
    if (fs::exists(fs::path(store.string() + std::string(suffix)), ec)) return true;
  }
  return false;
}

// The store's health, changing none of its files. One that looks damaged by itself but has a
// journal beside it may still be whole once the journal is applied, as it is when the engine
// opens it: that is tried on a copy.
Health health_of(const fs::path& store) {
  const Health as_is = health_of(store, true);
  if (as_is != Health::damaged || !has_companion(store)) return as_is;
  const std::string copy = store.string() + ".check";
  std::vector<fs::path> made;
  auto copied = [&](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (!fs::exists(from, ec)) return true;
    made.push_back(to);
    return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  };
  bool whole = copied(store, copy);
  for (std::string_view suffix : companions) {
    whole = whole && copied(store.string() + std::string(suffix), copy + std::string(suffix));
  }
  // Without a copy to try, nothing is known for sure: the store stays.
  const Health restored = whole ? health_of(copy, false) : Health::unknown;
  std::error_code ec;
  for (const auto& file : made) fs::remove(file, ec);
  for (std::string_view suffix : companions) fs::remove(copy + std::string(suffix), ec);
  return restored;
}

std::string utc_date(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

bool taken(const fs::path& name) {
  std::error_code ec;
  if (fs::symlink_status(name, ec).type() != fs::file_type::not_found) return true;
  for (std::string_view suffix : companions) {
    if (fs::symlink_status(fs::path(name.string() + std::string(suffix)), ec).type() !=
        fs::file_type::not_found)
      return true;
  }
  return false;
}

// Renames the store and its companions to a free dated name; nothing moves when any rename
// fails.
std::optional<fs::path> set_aside(const fs::path& store, const std::string& date) {
  const std::string base = store.string() + ".damaged-" + date;
  fs::path kept = base;
  for (int n = 2; taken(kept); ++n) {
    if (n > 1000) return std::nullopt;
    kept = base + "-" + std::to_string(n);
  }
  std::vector<std::string_view> moved;
  std::error_code ec;
  auto undo = [&] {
    for (std::string_view suffix : moved) {
      std::error_code ignored;
      fs::rename(kept.string() + std::string(suffix), store.string() + std::string(suffix),
                 ignored);
    }
  };
  // The companions first: a fresh store must never meet the old one's journal.
  for (std::string_view suffix : companions) {
    const fs::path from = store.string() + std::string(suffix);
    if (fs::symlink_status(from, ec).type() == fs::file_type::not_found) continue;
    fs::rename(from, kept.string() + std::string(suffix), ec);
    if (ec) {
      undo();
      return std::nullopt;
    }
    moved.push_back(suffix);
  }
  fs::rename(store, kept, ec);
  if (ec) {
    undo();
    return std::nullopt;
  }
  return kept;
}

void check(const fs::path& store, const char* kind, const std::string& date,
           std::vector<SetAsideStore>& out) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(store, ec))) return;
  if (health_of(store) != Health::damaged) return;
  if (auto kept = set_aside(store, date)) out.push_back(SetAsideStore{kind, store, *kept});
}

}  // namespace

std::vector<SetAsideStore> set_aside_damaged_stores(const fs::path& data_dir,
                                                    std::chrono::system_clock::time_point now) {
  std::vector<SetAsideStore> out;
  try {
    const std::string date = utc_date(now);
    check(data_dir / cookie_store_name, "cookies", date, out);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(data_dir, ec))) return out;
    std::vector<std::pair<fs::path, const char*>> found;
    for (fs::recursive_directory_iterator it(data_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      if (const char* kind = storage_kind(it->path().filename().string())) {
        found.emplace_back(it->path(), kind);
      }
    }
    for (const auto& [store, kind] : found) check(store, kind, date, out);
  } catch (...) {
    // Out of memory while listing: the engine meets the stores as they are.
  }
  return out;
}

}  // namespace shell::gtk
