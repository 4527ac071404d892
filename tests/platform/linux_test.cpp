// The Linux source of shell_platform: the asker (pkexec in the product) runs the command after
// it, and its statuses come back as they are; the data folder is the one GLib names.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <shell/platform/fd.hpp>
#include <shell/platform/folders.hpp>
#include <shell/platform/process.hpp>
#include <shell/platform/system.hpp>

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

struct DataCase {
  const char* name;
  std::optional<std::string> data_home;
  std::optional<std::string> home;
  std::string identifier;
  std::optional<std::string> folder;  // nullopt: an error
};

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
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
  const char* name_;
  std::optional<std::string> old_;
};

class DataFolder : public ::testing::TestWithParam<DataCase> {};

TEST_P(DataFolder, IsTheIdentifiersFolderUnderTheUsersDataHome) {
  const DataCase& c = GetParam();
  const ScopedEnv data_home("XDG_DATA_HOME", c.data_home);
  const ScopedEnv home("HOME", c.home);
  auto folder = shell::platform::data_folder(c.identifier);
  ASSERT_EQ(folder.has_value(), c.folder.has_value());
  if (folder) {
    EXPECT_EQ(folder->string(), *c.folder);
  } else {
    EXPECT_FALSE(folder.error().empty());
  }
}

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

}  // namespace
