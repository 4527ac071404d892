// Damaged website data is set aside before the web engine opens it: real SQLite stores, damaged
// the ways a crash, a full disk or a bad disk leaves them, in the data folder's layout.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "website_data.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// 2025-03-04 09:15:02 UTC.
const system_clock::time_point now = sys_days{year{2025} / 3 / 4} + 9h + 15min + 2s;

// Binary, so the bytes compare exactly. A file that can't be opened reads as "", just as an empty
// one does.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces what the file held. The stream is a temporary, closed at the end of its statement, so
// the bytes are written out before the code under test looks at them.
void write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// A store of a few dozen pages, as the engine leaves one.
void make_store(const fs::path& file) {
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  // A failed ASSERT leaves only this helper; the calling test runs on.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  std::string script = "CREATE TABLE items (key TEXT UNIQUE, value TEXT);";
  // The keys key0 to key199 differ, as the UNIQUE column demands. The values alone come to 200 x
  // 400 = 80,000 bytes, enough that cutting the file in half loses whole pages.
  for (int i = 0; i < 200; ++i) {
    script += "INSERT INTO items VALUES ('key" + std::to_string(i) + "', '" +
              std::string(400, static_cast<char>('a' + i % 26)) + "');";
  }
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
  sqlite3_free(error);
  sqlite3_close(db);
}

enum class Damage { none, garbage, truncated, empty };

// Puts a store in the given state at `file`, making its folders as needed.
void make(const fs::path& file, Damage damage) {
  if (damage == Damage::garbage) {
    std::string noise;
    // The same bytes in each run, starting 0, 138, 25, so the file lacks the "SQLite format 3"
    // header that a database begins with.
    for (int i = 0; i < 20000; ++i) noise.push_back(static_cast<char>((i * 7919) % 251));
    write(file, noise);
    return;
  }
  // SQLite takes a file of no bytes for a new, empty database, so this state counts as sound.
  if (damage == Damage::empty) {
    write(file, "");
    return;
  }
  make_store(file);
  // The first half survives with a valid header, so the damage shows only in the missing pages,
  // not at the start of the file.
  if (damage == Damage::truncated) fs::resize_file(file, fs::file_size(file) / 2);
}

// One row of the table: a single file in an otherwise empty data folder, and what should become of
// it.
struct StoreCase {
  const char* name;
  const char* path;  // under the data folder
  Damage damage;
  const char* kind;  // nullptr: left where it is
  // Lets GoogleTest print a failing row by its name instead of as raw bytes.
  friend void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }
};

class DamagedStores : public testing::TestWithParam<StoreCase> {};

TEST_P(DamagedStores, AreKeptUnderADatedNameAndOnlyThey) {
  const StoreCase& c = GetParam();
  test_support::TempDir dir;
  const fs::path store = dir.path() / c.path;
  make(store, c.damage);
  // Read before the call, since the store may be gone from this path afterwards.
  const std::string before = read(store);

  const auto set_aside = shell::gtk::set_aside_damaged_stores(dir.path(), now);

  // Sound stores and files that are no store: nothing is reported and the bytes stay the same.
  if (c.kind == nullptr) {
    EXPECT_TRUE(set_aside.empty());
    EXPECT_EQ(read(store), before);
    return;
  }
  ASSERT_EQ(set_aside.size(), 1u);
  EXPECT_EQ(set_aside[0].kind, c.kind);
  EXPECT_EQ(set_aside[0].store, store);
  // The date comes from the `now` passed in, not from the clock, so the name is the same on any
  // day the test runs.
  EXPECT_EQ(set_aside[0].kept, fs::path(store.string() + ".damaged-2025-03-04"));
  EXPECT_FALSE(fs::exists(store));
  EXPECT_EQ(read(set_aside[0].kept), before);  // kept as it was, for a rescue
}

// The rows cover both layouts, the older folders by kind and the origin folders under "storage".
// The last row holds garbage too, yet stays: the path decides whether a file is looked at as a
// store.
INSTANTIATE_TEST_SUITE_P(
    Table, DamagedStores,
    testing::Values(
        StoreCase{"SoundCookies", "cookies.sqlite", Damage::none, nullptr},
        StoreCase{"EmptyCookiesFileIsAnEmptyStore", "cookies.sqlite", Damage::empty, nullptr},
        StoreCase{"GarbageCookies", "cookies.sqlite", Damage::garbage, "cookies"},
        StoreCase{"TruncatedCookies", "cookies.sqlite", Damage::truncated, "cookies"},
        StoreCase{"SoundLocalStorage", "localstorage/https_hub.vornix.test_0.localstorage",
                  Damage::none, nullptr},
        StoreCase{"GarbageLocalStorage", "localstorage/https_hub.vornix.test_0.localstorage",
                  Damage::garbage, "local_storage"},
        StoreCase{"TruncatedLocalStorageOfAnOriginFolder",
                  "storage/ab/cd/LocalStorage/localstorage.sqlite3", Damage::truncated,
                  "local_storage"},
        StoreCase{"TruncatedIndexedDb",
                  "databases/indexeddb/v1/https_hub.vornix.test_0/82E6/IndexedDB.sqlite3",
                  Damage::truncated, "indexeddb"},
        StoreCase{"GarbageIndexedDbOfAnOriginFolder",
                  "storage/ab/cd/IndexedDB/ef/IndexedDB.sqlite3", Damage::garbage, "indexeddb"},
        StoreCase{"SomeOtherFileIsNoStore", "storage/salt", Damage::garbage, nullptr}),
    [](const testing::TestParamInfo<StoreCase>& info) { return info.param.name; });

TEST(DamagedStore, GoesWithItsJournalAndASecondOneTheSameDayGetsItsOwnName) {
  test_support::TempDir dir;
  const fs::path store = dir.path() / "cookies.sqlite";
  // Takes the name that the day's first damaged store would get, which forces the "-2" ending.
  write(store.string() + ".damaged-2025-03-04", "set aside earlier today");
  make(store, Damage::garbage);
  // SQLite finds these two by the database's name plus "-wal" and "-shm".
  write(store.string() + "-wal", "the damaged store's journal");
  write(store.string() + "-shm", "its index");

  const auto set_aside = shell::gtk::set_aside_damaged_stores(dir.path(), now);

  ASSERT_EQ(set_aside.size(), 1u);
  // The number goes before the journal endings, giving "...-2-wal" and "...-2-shm", so the kept
  // files still belong together by name.
  const std::string kept = store.string() + ".damaged-2025-03-04-2";
  EXPECT_EQ(set_aside[0].kept, fs::path(kept));
  EXPECT_EQ(read(kept + "-wal"), "the damaged store's journal");
  EXPECT_EQ(read(kept + "-shm"), "its index");
  EXPECT_FALSE(fs::exists(store.string() + "-wal"));  // a fresh store never meets it
  EXPECT_FALSE(fs::exists(store.string() + "-shm"));
  // The earlier rescue copy must not be overwritten.
  EXPECT_EQ(read(store.string() + ".damaged-2025-03-04"), "set aside earlier today");
}

TEST(DamagedStore, AFolderThatIsNotThereHasNothingToSetAside) {
  test_support::TempDir dir;
  // An absent folder gives an empty result, not an exception, which would fail the test.
  EXPECT_TRUE(shell::gtk::set_aside_damaged_stores(dir.path() / "missing", now).empty());
}

}  // namespace
