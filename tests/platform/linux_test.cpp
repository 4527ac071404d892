// The Linux source of shell_platform: the asker (pkexec in the product) runs the command after
// it, and its statuses come back as they are; the user's folders are checked before start.
#include <fcntl.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

TEST(PlatformLinux, AskerRunsTheCommandAfterIt) {
  shell::platform::Fd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto run = shell::platform::run_as_administrator(
      {"/usr/bin/env", "ASKED=yes"}, {"/bin/sh", "-c", "echo $ASKED $0; exit 126", "helper"},
      input.get());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 126);
  EXPECT_EQ(run->output, "yes helper\n");
}

TEST(PlatformLinux, NamesItselfAsUpdateTargetKeysDo) {
  EXPECT_EQ(shell::platform::current_os(), "linux");
}

// In each case "{dir}" is a scratch folder holding the folder "home" and the plain file "file".
struct FoldersCase {
  const char* name;
  std::map<std::string, const char*> env;  // nullptr: unset
  std::vector<const char*> files;          // more plain files, under {dir}
  const char* error;                       // nullptr: the folders will do; else the whole error
  friend void PrintTo(const FoldersCase& c, std::ostream* os) { *os << c.name; }
};

class UserFolders : public testing::TestWithParam<FoldersCase> {
protected:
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
  std::map<std::string, std::string> saved_;
};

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
  for (const char* file : c.files) std::ofstream(with_dir(file, dir)) << "x";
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
  for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch.path()))
    entries.push_back(entry.path().string());
  EXPECT_EQ(entries.size(), 2u + c.files.size());
}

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
