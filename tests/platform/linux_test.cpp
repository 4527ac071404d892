// The Linux source of shell_platform: the asker (pkexec in the product) runs the command after
// it, and its statuses come back as they are; the data folder is the one GLib names, the
// runtime folder is the user's alone, and the user's folders are checked before start.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <shell/platform/fd.hpp>
#include <shell/platform/folders.hpp>
#include <shell/platform/process.hpp>
#include <shell/platform/system.hpp>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// env stands in for the asker: it sets ASKED and then executes the rest of its arguments, so the
// combined command line is env ASKED=yes /bin/sh -c script helper. The output shows both halves
// arrived in order: "yes" can come only through env, and "helper" is $0, the first argument after
// the script.
TEST(PlatformLinux, AskerRunsTheCommandAfterIt) {
  // The command's input is /dev/null, so a read in it meets end of file at once instead of waiting
  // on the terminal of whoever runs the tests. The variable must outlive the call, which is given
  // just the descriptor number.
  shell::platform::Fd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto run = shell::platform::run_as_administrator(
      {"/usr/bin/env", "ASKED=yes"}, {"/bin/sh", "-c", "echo $ASKED $0; exit 126", "helper"},
      input.get());
  ASSERT_TRUE(run);
  // A nonzero exit of the command still counts as a run that succeeded: the status is handed on in
  // the result, not turned into an error.
  EXPECT_EQ(run->status, 126);
  EXPECT_EQ(run->output, "yes helper\n");
}

TEST(PlatformLinux, NamesItselfAsUpdateTargetKeysDo) {
  EXPECT_EQ(shell::platform::current_os(), "linux");
}

struct DataCase {
  const char* name;
  // For both variables nullopt means unset during the case, which differs from set to an empty
  // string.
  std::optional<std::string> data_home;
  std::optional<std::string> home;
  std::string identifier;
  std::optional<std::string> folder;  // nullopt: an error
};

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied before set() runs, because the pointer from getenv may no longer
    // hold once the variable is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }

private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Kept as a bare pointer and used again in the destructor, so the name must outlive the object;
  // the callers here pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

class DataFolder : public ::testing::TestWithParam<DataCase> {};

TEST_P(DataFolder, IsTheIdentifiersFolderUnderTheUsersDataHome) {
  const DataCase& c = GetParam();
  // The case's strings reach the environment before the call and stay there until the end of the
  // test body, when the two objects restore their variables in reverse order.
  const ScopedEnv data_home("XDG_DATA_HOME", c.data_home);
  const ScopedEnv home("HOME", c.home);
  auto folder = shell::platform::data_folder(c.identifier);
  // Comparing the two has_value() results covers both directions: a folder where an error is due
  // fails just as an error where a folder is due.
  ASSERT_EQ(folder.has_value(), c.folder.has_value());
  if (folder) {
    EXPECT_EQ(folder->string(), *c.folder);
  } else {
    EXPECT_FALSE(folder.error().empty());
  }
}

// XDG_DATA_HOME wins when it is absolute: "/d" with "app.id" gives /d/app.id. Unset or relative,
// it gives way to .local/share under HOME, and with neither there is an error rather than a guess.
// The identifier ".." is refused, since /d/.. would be the parent of the data home. The last
// argument names the tests after the cases, so names must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    PlatformLinux, DataFolder,
    ::testing::Values(DataCase{"DataHome", "/d", "/home/ann", "app.id", "/d/app.id"},
                      DataCase{"HomeWithoutDataHome", std::nullopt, "/home/ann", "app.id",
                               "/home/ann/.local/share/app.id"},
                      // A relative XDG_DATA_HOME names no place of the user's: it is ignored, as
                      // the base directory rules ask.
                      DataCase{"RelativeDataHome", "d", "/home/ann", "app.id",
                               "/home/ann/.local/share/app.id"},
                      DataCase{"Neither", std::nullopt, std::nullopt, "app.id", std::nullopt},
                      DataCase{"IdentifierLeavesTheFolder", "/d", "/home/ann", "..", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The runtime folder holds the single-instance socket: whoever can change it can stand in for
// the running instance.
class PlatformLinuxRuntimeFolder : public testing::Test {
protected:
  void SetUp() override {
    // Saved before a test changes it; an empty saved_ tells TearDown to unset the variable again.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) saved_ = runtime;
    // The fallback path the tests expect is /tmp, the identifier, a dash and the user id: process
    // 4321 of user 1000 gets /tmp/vornix.platform-test.4321-1000. The tests compare with this
    // path, so it must change together with the rule in runtime_folder. Removing it first clears
    // what an earlier run with the same process id may have left.
    fallback_ = fs::path("/tmp") / (app_id_ + "-" + std::to_string(::getuid()));
    fs::remove_all(fallback_);
  }
  void TearDown() override {
    fs::remove_all(fallback_);
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  // Called many times in one process with the variable and the disk in different states, so the
  // answer must come from a fresh look each time, not from a remembered one.
  std::expected<fs::path, std::string> folder() {
    return shell::platform::runtime_folder(app_id_);
  }

  // The process id keeps test processes running at the same time from removing each other's
  // fallback folder.
  const std::string app_id_ = "vornix.platform-test." + std::to_string(::getpid());
  fs::path fallback_;
  test_support::TempDir dir_{"runtime"};
  std::optional<std::string> saved_;
};

TEST_F(PlatformLinuxRuntimeFolder, FromTheEnvironmentOnlyWhenNobodyElseCanChangeIt) {
  // The path is only named here; each case decides what, if anything, stands at it.
  const fs::path runtime = dir_ / "run";
  const std::string shown = "XDG_RUNTIME_DIR (" + runtime.string() + ")";
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  struct Case {
    const char* name;
    // Captures local variables of the test by reference, so it must run before the test returns.
    std::function<void()> make;
    std::string error;  // empty: used
  };
  // Write permission for others is what counts: 0755 passes, while 0770 and 01777 are refused, the
  // sticky bit being no excuse. Modes are set in a second step because the umask cuts down what
  // create_directory gives. The link points at a real folder, so its refusal shows that the link
  // itself is examined and not what it leads to. A missing folder is reported, not created.
  std::vector<Case> cases = {
      {"private", [&] { fs::create_directory(runtime); fs::permissions(runtime, fs::perms(0700)); },
       ""},
      {"readable_by_others",
       [&] { fs::create_directory(runtime); fs::permissions(runtime, fs::perms(0755)); }, ""},
      {"writable_by_group",
       [&] { fs::create_directory(runtime); fs::permissions(runtime, fs::perms(0770)); },
       shown + " may be changed by other users (mode 0770)"},
      {"writable_by_anyone",
       [&] { fs::create_directory(runtime); fs::permissions(runtime, fs::perms(01777)); },
       shown + " may be changed by other users (mode 1777)"},
      {"a_link", [&] { fs::create_directory_symlink(dir_.path(), runtime); },
       shown + " is not a folder"},
      {"a_file", [&] { std::ofstream(runtime) << "x"; }, shown + " is not a folder"},
      {"missing", [] {}, shown + ": No such file or directory"},
  };
  // Giving a folder to another owner takes root's rights, so this case joins the table only then.
  // The mode is a private 0700, which leaves the owner as the one reason to refuse.
  if (::geteuid() == 0)
    cases.push_back({"of_another_user",
                     [&] {
                       fs::create_directory(runtime);
                       fs::permissions(runtime, fs::perms(0700));
                       // ASSERT leaves just this lambda, not the test around it; the loop still
                       // goes on to check the folder.
                       ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
                     },
                     shown + " belongs to another user"});
  for (const auto& c : cases) {
    c.make();
    auto found = folder();
    if (c.error.empty()) {
      // The text after << is evaluated only when the assertion fails, so error() is not touched
      // while a value is held.
      ASSERT_TRUE(found.has_value()) << c.name << ": " << found.error();
      EXPECT_EQ(*found, runtime) << c.name;
    } else {
      ASSERT_FALSE(found.has_value()) << c.name;
      EXPECT_EQ(found.error(), c.error) << c.name;
    }
    // Never another folder in its place.
    EXPECT_FALSE(fs::exists(fs::symlink_status(fallback_))) << c.name;
    // Clears the path for the next case. For the link case this removes the link and leaves the
    // folder it points to.
    fs::remove_all(runtime);
  }
}

TEST_F(PlatformLinuxRuntimeFolder, FallbackIsMadePrivateAndRefusedWhenSomeoneElseMadeIt) {
  ::unsetenv("XDG_RUNTIME_DIR");
  // Made 0700 whatever the umask would leave of it.
  const mode_t umask_before = ::umask(0277);
  auto made = folder();
  ::umask(umask_before);
  // The umask is put back before the first assertion, since a failing ASSERT would leave the test
  // and the whole process would keep 0277.
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(*made, fallback_);
  struct stat st {};
  // lstat does not follow links, so a link to a folder would fail the S_ISDIR check.
  ASSERT_EQ(::lstat(fallback_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type and keeps the permission, sticky and set-id bits, so an extra bit
  // such as 01700 would fail too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(folder().has_value());  // found again as it was left
  // The cases below need the path free, because each puts its own entry there.
  fs::remove_all(fallback_);

  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  };
  // The rule is stricter than for XDG_RUNTIME_DIR: the mode must be exactly 0700. So 0755,
  // accepted there, is refused here, and so is 0500, though it lets nobody else in. An entry found
  // with the wrong mode is reported and not repaired.
  std::vector<Case> cases = {
      {"open_to_others",
       [&] { fs::create_directory(fallback_); fs::permissions(fallback_, fs::perms(0755)); },
       fallback_.string() + " has mode 0755, not 0700"},
      {"not_enterable",
       [&] { fs::create_directory(fallback_); fs::permissions(fallback_, fs::perms(0500)); },
       fallback_.string() + " has mode 0500, not 0700"},
      {"a_link", [&] { fs::create_directory_symlink(dir_.path(), fallback_); },
       fallback_.string() + " is not a folder"},
      {"a_file", [&] { std::ofstream(fallback_) << "x"; }, fallback_.string() + " is not a folder"},
  };
  // As root a folder with the right mode but a foreign owner can be made, so that ownership alone
  // decides.
  if (::geteuid() == 0)
    cases.push_back({"of_another_user",
                     [&] {
                       fs::create_directory(fallback_);
                       fs::permissions(fallback_, fs::perms(0700));
                       ASSERT_EQ(::chown(fallback_.c_str(), 65534, 65534), 0);
                     },
                     fallback_.string() + " belongs to another user"});
  for (const auto& c : cases) {
    c.make();
    auto found = folder();
    ASSERT_FALSE(found.has_value()) << c.name;
    EXPECT_EQ(found.error(), c.error) << c.name;
    fs::remove_all(fallback_);
  }
}

// In each case "{dir}" is a scratch folder holding the folder "home" and the plain file "file".
struct FoldersCase {
  const char* name;
  // A variable left out of the map is unset as well, so a case lists just what it needs.
  std::map<std::string, const char*> env;  // nullptr: unset
  std::vector<const char*> files;          // more plain files, under {dir}
  const char* error;                       // nullptr: the folders will do; else the whole error
  // Found by googletest through the argument's type, so a failure shows the case's name instead of
  // its raw bytes.
  friend void PrintTo(const FoldersCase& c, std::ostream* os) { *os << c.name; }
};

class UserFolders : public testing::TestWithParam<FoldersCase> {
protected:
  // These are saved, set for each case and restored. A variable that a case uses must be listed
  // here, or its entry in env would have no effect.
  static constexpr const char* variables[] = {
      "HOME",           "XDG_DATA_HOME",  "XDG_CONFIG_HOME",
      "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"};
  void SetUp() override {
    for (const char* name : variables) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
    }
  }
  void TearDown() override {
    for (const char* name : variables) {
      if (auto it = saved_.find(name); it != saved_.end()) {
        ::setenv(name, it->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  // Holds just the variables that were set at the start; absence means unset, while an empty value
  // is kept as such.
  std::map<std::string, std::string> saved_;
};

// Replaces every "{dir}", so an error naming two paths is filled in whole: "({dir}/file/state)
// cannot be made: {dir}/file" becomes two real paths. The 5 is the length of the placeholder. The
// search restarts from the beginning each time, so dir must not contain "{dir}" itself, or the
// loop would not end.
std::string with_dir(std::string text, const std::string& dir) {
  for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
    text.replace(at, 5, dir);
  return text;
}

TEST_P(UserFolders, AreCheckedBeforeAnythingIsWritten) {
  const FoldersCase& c = GetParam();
  test_support::TempDir scratch;
  const std::string dir = scratch.path().string();
  std::filesystem::create_directories(scratch.path() / "home");
  std::ofstream(scratch.path() / "file") << "x";
  // The parent folder must exist already, since opening a file for writing makes no folders;
  // "{dir}/home/.cache" works because home was made above.
  for (const char* file : c.files) std::ofstream(with_dir(file, dir)) << "x";
  // Goes over the full list and not over the case's own map, so nothing from the environment of
  // the test run leaks into the result.
  for (const char* name : variables) {
    auto it = c.env.find(name);
    if (it == c.env.end() || it->second == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, with_dir(it->second, dir).c_str(), 1);
    }
  }
  const auto checked = shell::platform::check_user_folders();
  if (c.error == nullptr) {
    EXPECT_TRUE(checked.has_value()) << checked.error();
  } else {
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), with_dir(c.error, dir));
  }
  // Nothing was made.
  std::vector<std::string> entries;
  // Counts everything below the scratch folder: home, file and the case's extra files. Had the
  // check made new/state in FoldersStillToBeMade, there would be 4 entries instead of 2.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch.path()))
    entries.push_back(entry.path().string());
  EXPECT_EQ(entries.size(), 2u + c.files.size());
}

// HOME must be set, absolute and an existing folder. The other folders may be missing as long as
// they could be made: new/state passes, but file/state fails because a plain file is in the way,
// and the error names that file. Empty counts as unset. For an unset variable the default is
// checked too, and the message then starts with the path, as with .cache, because there is no
// value to quote.
INSTANTIATE_TEST_SUITE_P(
    Table, UserFolders,
    testing::Values(
        FoldersCase{"EveryFolderSet",
                    {{"HOME", "{dir}/home"},
                     {"XDG_DATA_HOME", "{dir}/home"},
                     {"XDG_CONFIG_HOME", "{dir}/home"},
                     {"XDG_CACHE_HOME", "{dir}/home"},
                     {"XDG_STATE_HOME", "{dir}/home"},
                     {"XDG_RUNTIME_DIR", "{dir}/home"}},
                    {},
                    nullptr},
        FoldersCase{"FoldersStillToBeMade",
                    {{"HOME", "{dir}/home"}, {"XDG_STATE_HOME", "{dir}/new/state"}},
                    {},
                    nullptr},
        FoldersCase{"EmptyVariablesAreUnset",
                    {{"HOME", "{dir}/home"}, {"XDG_DATA_HOME", ""}, {"XDG_RUNTIME_DIR", ""}},
                    {},
                    nullptr},
        FoldersCase{"HomeUnset", {}, {}, "HOME is not set"},
        FoldersCase{"HomeEmpty", {{"HOME", ""}}, {}, "HOME is not set"},
        FoldersCase{"HomeRelative", {{"HOME", "home"}}, {}, "HOME (home) is not an absolute path"},
        FoldersCase{"HomeIsAFile",
                    {{"HOME", "{dir}/file"}},
                    {},
                    "HOME ({dir}/file) is not an existing folder"},
        FoldersCase{"HomeMissing",
                    {{"HOME", "{dir}/gone"}},
                    {},
                    "HOME ({dir}/gone) is not an existing folder"},
        FoldersCase{"DataHomeIsAFile",
                    {{"HOME", "{dir}/home"}, {"XDG_DATA_HOME", "{dir}/file"}},
                    {},
                    "XDG_DATA_HOME ({dir}/file) is not a folder"},
        FoldersCase{"StateHomeInsideAFile",
                    {{"HOME", "{dir}/home"}, {"XDG_STATE_HOME", "{dir}/file/state"}},
                    {},
                    "XDG_STATE_HOME ({dir}/file/state) cannot be made: {dir}/file is not a folder"},
        FoldersCase{"RelativeConfigHome",
                    {{"HOME", "{dir}/home"}, {"XDG_CONFIG_HOME", "config"}},
                    {},
                    "XDG_CONFIG_HOME (config) is not an absolute path"},
        FoldersCase{"DefaultCacheIsAFile",
                    {{"HOME", "{dir}/home"}},
                    {"{dir}/home/.cache"},
                    "{dir}/home/.cache (where XDG_CACHE_HOME is unset) is not a folder"},
        FoldersCase{"RuntimeDirIsAFile",
                    {{"HOME", "{dir}/home"}, {"XDG_RUNTIME_DIR", "{dir}/file"}},
                    {},
                    "XDG_RUNTIME_DIR ({dir}/file) is not a folder"}),
    [](const testing::TestParamInfo<FoldersCase>& info) { return info.param.name; });

}  // namespace
