// The macOS source of shell_platform: the log folder under ~/Library/Logs, the single-instance
// socket's folder in the per-user temporary folder, and the administrator run through
// NSAppleScript (played by fakes.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <shell/platform/fd.hpp>
#include <shell/platform/folders.hpp>
#include <shell/platform/process.hpp>
#include <shell/platform/system.hpp>

#include "fakes.hpp"
#include "temp_dir.hpp"

namespace {

namespace platform = shell::platform;
using test_support::TempDir;

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnv {
public:
  // The old value is copied into a string before the variable changes, because the pointer from
  // getenv can go stale after setenv. An unset variable leaves old_ empty, which keeps it apart
  // from one set to an empty string.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back exactly what the constructor found, including "not set". Two objects for the same
  // variable in one scope unwind in reverse order, so the inner one restores the outer one's value
  // and the outer one the original.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

private:
  // Only the pointer is kept, so the name must outlive the object; the tests here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// One row of the table: home is the HOME to run with, where nullopt removes the variable instead
// of emptying it.
struct LogCase {
  const char* name;
  std::optional<std::string> home;
  std::string identifier;
  std::optional<std::string> folder;  // nullopt: an error
};

class MacLogFolder : public ::testing::TestWithParam<LogCase> {};

TEST_P(MacLogFolder, IsTheIdentifiersFolderUnderLibraryLogs) {
  const auto& c = GetParam();
  ScopedEnv home("HOME", c.home);
  ScopedEnv state("XDG_STATE_HOME", "/elsewhere/state");  // not a macOS folder: never used
  auto folder = platform::log_folder(c.identifier);
  // Stops the test when only one side has a folder, so c.folder is dereferenced below only when it
  // holds a value.
  ASSERT_EQ(folder.has_value(), c.folder.has_value());
  if (folder) {
    EXPECT_EQ(folder->string(), *c.folder);
  } else {
    EXPECT_FALSE(folder.error().empty());
  }
}

// "/Users/ann" and "/Users/ann/" must give the same result, with no doubled slash and one at the
// end. A missing or relative HOME is an error, and so is an identifier such as "../x" that would
// climb out of Logs. The name field becomes part of the test's name, so it must be unique and
// purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Platform, MacLogFolder,
    ::testing::Values(LogCase{"Home", "/Users/ann", "app.vornix.hub.desktop",
                              "/Users/ann/Library/Logs/app.vornix.hub.desktop/"},
                      LogCase{"HomeWithSlash", "/Users/ann/", "app.vornix.hub.desktop",
                              "/Users/ann/Library/Logs/app.vornix.hub.desktop/"},
                      LogCase{"NoHome", std::nullopt, "app.vornix.hub.desktop", std::nullopt},
                      LogCase{"RelativeHome", "Users/ann", "app.vornix.hub.desktop", std::nullopt},
                      LogCase{"IdentifierLeavesTheFolder", "/Users/ann", "../x", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The expected name is fixed and not asked of the host, so it also holds where the macOS source
// runs on Linux.
TEST(MacSystem, NamesItselfAsUpdateTargetKeysDo) {
  EXPECT_EQ(shell::platform::current_os(), "darwin");
}

TEST(MacRuntimeFolder, IsThePerUserTemporaryFolder) {
  TempDir tmp("tmpdir");  // mkdtemp: 0700, ours, as the system makes a user's temporary folder
  ScopedEnv env("TMPDIR", tmp.path().string() + "/");
  auto folder = platform::runtime_folder("app.vornix.hub.desktop");
  ASSERT_TRUE(folder) << folder.error();
  // Compares the folders themselves and not their spelling, so the slash added to TMPDIR makes no
  // difference.
  EXPECT_TRUE(std::filesystem::equivalent(*folder, tmp.path()));
}

TEST(MacRuntimeFolder, FallsBackToAPrivateTmpFolderWhenTmpdirIsNotPrivate) {
  // The process id keeps two runs at the same time from sharing a folder in /tmp. With process id
  // 4242 and user id 1000 the expected fallback is /tmp/platform-test-4242-1000.
  const std::string app_id = "platform-test-" + std::to_string(::getpid());
  const std::filesystem::path fallback =
      std::filesystem::path("/tmp") / (app_id + "-" + std::to_string(::getuid()));
  TempDir shared("shared");
  ::chmod(shared.path().c_str(), 0755);
  // Three values that must not be used: an absolute folder with mode 0755, a relative path, and no
  // value at all. Nothing removes the fallback between rounds, so the later ones also cover
  // finding it already there.
  for (const std::optional<std::string>& tmpdir :
       {std::optional<std::string>(shared.path().string()), std::optional<std::string>("tmp"),
        std::optional<std::string>()}) {
    ScopedEnv env("TMPDIR", tmpdir);
    auto folder = platform::runtime_folder(app_id);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, fallback) << tmpdir.value_or("(unset)");
    struct stat st {};
    // lstat does not follow links, so a symbolic link in the folder's place would show its own
    // mode and not its target's.
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // The name must be free for the mkdir below. The chmod after it is needed because the umask can
  // take bits away from the mode given to mkdir.
  std::filesystem::remove(fallback);

  // A fallback folder someone else could enter is refused, never used.
  ::mkdir(fallback.c_str(), 0755);
  ::chmod(fallback.c_str(), 0755);
  ScopedEnv env("TMPDIR", std::nullopt);
  auto refused = platform::runtime_folder(app_id);
  ASSERT_FALSE(refused);
  // The message names the folder and its mode in octal, so the whole text is compared.
  EXPECT_EQ(refused.error(), fallback.string() + " has mode 0755, not 0700");
  std::filesystem::remove(fallback);
}

TEST(MacCacheFolder, IsLibraryCachesElseThePrivateTemporaryFolder) {
  // Declared before the ScopedEnv objects, so it is destroyed after them and TMPDIR is restored
  // before the folder goes.
  TempDir tmp("tmpdir");
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  ScopedEnv cache("XDG_CACHE_HOME", "/elsewhere/cache");  // not a macOS folder: never used
  {
    ScopedEnv home("HOME", "/Users/ann");
    auto folder = platform::cache_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, "/Users/ann/Library/Caches");
  }
  // With HOME gone the temporary folder is the only candidate left. Once the chmod below opens it
  // to others, the call has to fail: unlike runtime_folder, it does not fall back to a folder of
  // its own under /tmp.
  ScopedEnv home("HOME", std::nullopt);
  auto folder = platform::cache_folder();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(std::filesystem::equivalent(*folder, tmp.path()));
  ::chmod(tmp.path().c_str(), 0755);  // shared: never used
  EXPECT_FALSE(platform::cache_folder());
}

TEST(MacDataFolder, IsTheIdentifiersFolderUnderApplicationSupport) {
  ScopedEnv data("XDG_DATA_HOME", "/elsewhere/data");  // not a macOS folder: never used
  {
    ScopedEnv home("HOME", "/Users/ann");
    auto folder = platform::data_folder("app.vornix.hub.desktop");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, "/Users/ann/Library/Application Support/app.vornix.hub.desktop");
    // HOME is still valid here, so the refusal can only come from the slash in the identifier.
    EXPECT_FALSE(platform::data_folder("a/b"));
  }
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_FALSE(platform::data_folder("app.vornix.hub.desktop"));
}

TEST(MacRuntimeFolder, IdentifierMustBeAPlainName) {
  for (const char* bad : {"", ".", "..", "a/b"}) {
    auto folder = platform::runtime_folder(bad);
    ASSERT_FALSE(folder) << bad;
    EXPECT_EQ(folder.error(), "invalid application identifier");
  }
}

}  // namespace

namespace {

// The administrator run: the package goes to the helper by name (a private copy in the user's
// temporary folder) because "do shell script" hands the command none of our descriptors.
TEST(MacAdministratorRun, HandsTheInputOverAsAPrivateCopyAndRemovesIt) {
  fake::install();
  TempDir work("work");  // made before TMPDIR changes, so outside the temporary folder
  TempDir tmp("tmpdir");
  ScopedEnv env("TMPDIR", tmp.path().string());
  const auto package = work / "package";
  std::ofstream(package) << "package bytes";
  shell::platform::Fd input(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(input);
  const std::vector<std::string> argv{
      "/Applications/Vornix.app/Contents/MacOS/zel-hub-update-helper", "install", "--version",
      "0.1.8"};
  for (const bool accepted : {false, true}) {
    // Each round must see its own script only, as the check below expects exactly one
    // initWithSource: call.
    fake::clear_calls();
    // Decides the outcome of the fake script: nil plays a refusal and gives status 1, a descriptor
    // plays success and gives status 0.
    fake::set(fake::class_object("NSAppleScript"), "nextResult",
              accepted ? fake::make("NSAppleEventDescriptor") : nullptr);
    auto run = shell::platform::run_as_administrator({"ask"}, argv, input.get());
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, accepted ? 0 : 1);
    const auto made = fake::calls("initWithSource:");
    ASSERT_EQ(made.size(), 1u);
    const std::string script = fake::text(reinterpret_cast<fake::Obj>(made[0].args[0]));
    // The copy's name ends in six characters that differ from run to run, so the script is matched
    // by a pattern. Every word stands in single quotes, and the copy is fed in by redirection from
    // its path.
    const std::regex expected(
        "do shell script \"'/Applications/Vornix.app/Contents/MacOS/zel-hub-update-helper' "
        "'install' '--version' '0.1.8' < '" +
        tmp.path().string() +
        "/\\.administrator-input-[A-Za-z0-9]{6}'\" with administrator privileges");
    EXPECT_TRUE(std::regex_match(script, expected)) << script;
    // Checked after the refused round as well as the accepted one. The original package lies in
    // the work folder and does not count here.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));  // the copy is gone
  }

  // Without the user's private temporary folder nothing is run.
  fake::clear_calls();
  // /tmp is shared by all users, so no private copy can be placed there. The run fails at the
  // input step, before a script is even made.
  ScopedEnv shared("TMPDIR", "/tmp");
  auto refused = shell::platform::run_as_administrator({"ask"}, argv, input.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, shell::platform::RunFailure::Step::input);
  EXPECT_TRUE(fake::calls("initWithSource:").empty());
}

}  // namespace
