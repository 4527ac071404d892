/*
 * Checks the file log dispatcher: how a line is laid out, which records are written, how the
 * file's size is kept in bounds, what happens when writes fail, and which folder is chosen. Most
 * cases open a dispatcher on a temporary folder, log through it and read desktop.log back. A fixed
 * clock gives each line the same time stamp, so whole lines can be compared. Some cases change
 * process-wide state, such as the environment or the file size limit, so they rely on running one
 * at a time.
 */
#include "shell/logging.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace {

using namespace std::chrono;
using shell::logging::FileDispatcher;
using shell::logging::FileSettings;
using shell::logging::Level;

namespace fs = std::filesystem;

using test_support::TempDir;

// A file that cannot be opened reads as an empty string, so an absent log and an empty one look
// the same.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// 2025-03-04 09:15:02 UTC.
const system_clock::time_point fixed_time = sys_days{year{2025} / 3 / 4} + 9h + 15min + 2s;

// The clock stands 500 ms past the second, which must not show in the lines. max_level keeps its
// default, on which the debug and trace cases of Admission depend; the SizeLimit cases are worked
// out from 1'000'000 bytes.
FileSettings settings_in(const fs::path& folder, std::uint64_t max_bytes = 1'000'000) {
  FileSettings settings;
  settings.folder = folder;
  settings.target_prefix = "zel_hub_desktop";
  settings.max_file_bytes = max_bytes;
  settings.clock = [] { return fixed_time + 500ms; };
  return settings;
}

TEST(LogLine, FormatsUtcDateTimeTargetAndLevel) {
  // 999 ms past 09:15:02 still prints 02: the time is cut to the second, not rounded.
  EXPECT_EQ(shell::logging::format_line(fixed_time + 999ms, "zel_hub_desktop", Level::info,
                                        "event=app_start version=0.1.7"),
            "[2025-03-04][09:15:02][zel_hub_desktop][INFO] event=app_start version=0.1.7\n");
  const auto new_year = sys_days{year{1999} / 12 / 31} + 23h + 59min + 59s;
  EXPECT_EQ(shell::logging::format_line(new_year, "t", Level::warn, ""),
            "[1999-12-31][23:59:59][t][WARN] \n");
}

struct AdmissionCase {
  const char* name;
  Level level;
  const char* target;
  bool admitted;
  friend void PrintTo(const AdmissionCase& c, std::ostream* os) { *os << c.name; }
};

class Admission : public testing::TestWithParam<AdmissionCase> {};

TEST_P(Admission, WritesOnlyAdmittedRecords) {
  TempDir dir;
  auto dispatcher = FileDispatcher::open(settings_in(dir.path()));
  ASSERT_TRUE(dispatcher.has_value()) << dispatcher.error();
  const AdmissionCase& c = GetParam();
  EXPECT_EQ((*dispatcher)->admits(c.level, c.target), c.admitted);
  (*dispatcher)->log(c.level, c.target, "event=x");
  // The dispatcher is still open here, so a line must be in the file by the time log returns.
  const std::string content = read_file(dir.path() / "desktop.log");
  EXPECT_EQ(!content.empty(), c.admitted) << content;
}

// The target is matched as a plain, case-sensitive prefix: zel_hub_desktopx passes without a ::
// after the name, while one letter fewer does not. Level and target must both pass, so an error
// from webview is still turned away.
INSTANTIATE_TEST_SUITE_P(
    Records, Admission,
    testing::Values(AdmissionCase{"ErrorOwnTarget", Level::error, "zel_hub_desktop", true},
                    AdmissionCase{"WarnOwnTarget", Level::warn, "zel_hub_desktop", true},
                    AdmissionCase{"InfoOwnTarget", Level::info, "zel_hub_desktop", true},
                    AdmissionCase{"InfoOwnModule", Level::info, "zel_hub_desktop::desktop", true},
                    AdmissionCase{"InfoLongerName", Level::info, "zel_hub_desktopx", true},
                    AdmissionCase{"DebugOwnTarget", Level::debug, "zel_hub_desktop", false},
                    AdmissionCase{"TraceOwnTarget", Level::trace, "zel_hub_desktop", false},
                    AdmissionCase{"InfoShellTarget", Level::info, "shell::gtk", false},
                    AdmissionCase{"ErrorWebView", Level::error, "webview", false},
                    AdmissionCase{"UpperCaseTarget", Level::info, "ZEL_HUB_DESKTOP", false},
                    AdmissionCase{"TruncatedTarget", Level::info, "zel_hub_deskto", false},
                    AdmissionCase{"EmptyTarget", Level::error, "", false}),
    [](const testing::TestParamInfo<AdmissionCase>& info) { return info.param.name; });

TEST(LogFile, CreatesFolderWithParentsAndAppendsAcrossRuns) {
  TempDir dir;
  const fs::path folder = dir.path() / "state" / "app.id" / "logs";
  {
    // The scope closes the first dispatcher before the second opens, as in two runs of a program.
    // The second must add to the file, not empty it.
    auto first = FileDispatcher::open(settings_in(folder));
    ASSERT_TRUE(first.has_value()) << first.error();
    (*first)->log(Level::info, "zel_hub_desktop", "event=app_start version=0.1.7");
  }
  {
    auto second = FileDispatcher::open(settings_in(folder));
    ASSERT_TRUE(second.has_value()) << second.error();
    (*second)->log(Level::error, "zel_hub_desktop", "event=deep_link_main_window_missing");
  }
  EXPECT_EQ(read_file(folder / "desktop.log"),
            "[2025-03-04][09:15:02][zel_hub_desktop][INFO] event=app_start version=0.1.7\n"
            "[2025-03-04][09:15:02][zel_hub_desktop][ERROR] event=deep_link_main_window_missing\n");
}

TEST(LogFile, OpenFailsWhenFolderCannotBeCreated) {
  TempDir dir;
  // A regular file in the middle of the path stops folder creation even for root, which a
  // permission bit would not.
  std::ofstream(dir.path() / "blocker") << "x";
  auto dispatcher = FileDispatcher::open(settings_in(dir.path() / "blocker" / "logs"));
  EXPECT_FALSE(dispatcher.has_value());
}

TEST(LogFile, OpenFailsWhenFileCannotBeOpened) {
  TempDir dir;
  fs::create_directories(dir.path() / "desktop.log");  // a directory in the file's place
  auto dispatcher = FileDispatcher::open(settings_in(dir.path()));
  EXPECT_FALSE(dispatcher.has_value());
}

// Builds the exact line the dispatcher should write, newline included. The prefix is 46 bytes, so
// total must be 0 or at least 47; a total of 50 gives 3 letters and the newline.
std::string line_of_length(std::size_t total) {
  if (total == 0) return "";
  const std::string prefix = "[2025-03-04][09:15:02][zel_hub_desktop][INFO] ";
  return prefix + std::string(total - prefix.size() - 1, 'a') + "\n";
}

void log_line_of_length(FileDispatcher& dispatcher, std::size_t total) {
  if (total == 0) return;
  const std::string line = line_of_length(total);
  dispatcher.log(Level::info, "zel_hub_desktop",
                 std::string_view(line).substr(46, line.size() - 47));
}

struct SizeCase {
  const char* name;
  std::uint64_t existing;  // bytes already in the file when the dispatcher opens
  std::size_t line;        // length of the line then written (0: none)
  bool replaced;           // whether the earlier contents are gone afterwards
  friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};

class SizeLimit : public testing::TestWithParam<SizeCase> {};

TEST_P(SizeLimit, KeepsOneFile) {
  const SizeCase& c = GetParam();
  TempDir dir;
  const std::string existing(c.existing, 'x');
  std::ofstream(dir.path() / "desktop.log", std::ios::binary) << existing;
  auto dispatcher = FileDispatcher::open(settings_in(dir.path()));
  ASSERT_TRUE(dispatcher.has_value()) << dispatcher.error();
  log_line_of_length(**dispatcher, c.line);
  const std::string content = read_file(dir.path() / "desktop.log");
  EXPECT_EQ(content, c.replaced ? line_of_length(c.line) : existing + line_of_length(c.line));
  EXPECT_EQ(fs::directory_iterator(dir.path())->path().filename(), "desktop.log");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Adding a line may reach the limit of 1'000'000 bytes but not pass it: 999'950 + 50 fits, 999'951
// + 50 is one too many. A line of 1'500'000 bytes is still written whole when the file is empty.
// With no line written, 999'999 bytes survive opening.
INSTANTIATE_TEST_SUITE_P(
    Lines, SizeLimit,
    testing::Values(SizeCase{"LineFitsExactly", 999'950, 50, false},
                    SizeCase{"LineOneByteOver", 999'951, 50, true},
                    SizeCase{"NearlyFullFileAndTwentyByteLine", 999'990, 60, true},
                    SizeCase{"HugeLineIntoEmptyFile", 0, 1'500'000, false},
                    SizeCase{"FileAtLimitReplacedAtOpen", 1'000'000, 50, true},
                    SizeCase{"FileJustUnderLimitKeptAtOpen", 999'999, 0, false},
                    SizeCase{"SmallFileKept", 10, 50, false}),
    [](const testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

TEST(LogFile, LinesFromManyThreadsNeverInterleave) {
  TempDir dir;
  // Each line is 84 bytes, so the 2000 lines make 168'000 and the limit of 20'000 forces several
  // replacements while the threads are writing.
  auto dispatcher = FileDispatcher::open(settings_in(dir.path(), 20'000));
  ASSERT_TRUE(dispatcher.has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        (*dispatcher)
            ->log(Level::info, "zel_hub_desktop",
                  "event=thread_" + std::to_string(t) + " n=" + std::string(20, 'a' + t));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream content(read_file(dir.path() / "desktop.log"));
  std::string line;
  int count = 0;
  while (std::getline(content, line)) {
    ++count;
    ASSERT_TRUE(line.starts_with("[2025-03-04][09:15:02][zel_hub_desktop][INFO] event=thread_"))
        << line;
    // The digit after thread_ gives the expected filler, 2 giving c, so a line mixed from two
    // threads shows up as a mismatch.
    const char letter = static_cast<char>('a' + (line[line.find("thread_") + 7] - '0'));
    EXPECT_TRUE(line.ends_with(" n=" + std::string(20, letter))) << line;
  }
  EXPECT_GT(count, 0);
  EXPECT_LE(fs::file_size(dir.path() / "desktop.log"), 20'000u);
}

TEST(LogFile, WriteFailureIsReportedOnStandardErrorAndLoggingGoesOn) {
  TempDir dir;
  fs::create_symlink("/dev/full", dir.path() / "desktop.log");  // every write fails with ENOSPC
  auto dispatcher = FileDispatcher::open(settings_in(dir.path()));
  ASSERT_TRUE(dispatcher.has_value()) << dispatcher.error();
  // Opening succeeds; the failure appears at each write. Two calls must give two reports, so the
  // first failure does not switch logging off.
  testing::internal::CaptureStderr();
  (*dispatcher)->log(Level::info, "zel_hub_desktop", "event=a");
  (*dispatcher)->log(Level::info, "zel_hub_desktop", "event=b");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "logging: cannot write log line: No space left on device\n"
            "logging: cannot write log line: No space left on device\n");
}

TEST(LogFile, ALineCutShortIsTakenBackAndNotTriedAgain) {
  TempDir dir;
  auto dispatcher = FileDispatcher::open(settings_in(dir.path()));
  ASSERT_TRUE(dispatcher.has_value()) << dispatcher.error();
  (*dispatcher)->log(Level::info, "zel_hub_desktop", "event=first");
  const std::string first = read_file(dir.path() / "desktop.log");

  // Files may grow to 10 bytes past the log's size: the next line goes in part way, then the
  // write is refused, as on a disk that fills up under it.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The first line is 58 bytes, so the limit is 68 and the 59-byte second line gets 10 bytes in.
  // The hard limit stays as it was, so that the soft one can be raised again.
  const rlimit limited{static_cast<rlim_t>(first.size() + 10), old.rlim_max};
  // Writing past the limit raises SIGXFSZ, which ends the process by default; with the signal
  // ignored, the write fails with EFBIG instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  testing::internal::CaptureStderr();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  (*dispatcher)->log(Level::info, "zel_hub_desktop", "event=second");
  ::setrlimit(RLIMIT_FSIZE, &old);
  const std::string err = testing::internal::GetCapturedStderr();
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(err, "logging: cannot write log line: File too large\n");
  // The 10 bytes already written must be gone, or the third line would start in the middle of a
  // broken one.
  EXPECT_EQ(read_file(dir.path() / "desktop.log"), first);
  (*dispatcher)->log(Level::info, "zel_hub_desktop", "event=third");
  EXPECT_EQ(read_file(dir.path() / "desktop.log"),
            first + "[2025-03-04][09:15:02][zel_hub_desktop][INFO] event=third\n");
}

TEST(LogFile, AtTheLimitAFileNobodyMayRemoveIsEmptiedInPlace) {
  TempDir dir;
  // 58 bytes for the first line and 59 for the second make 117, so the second passes the limit of
  // 100 and calls for a replacement.
  auto dispatcher = FileDispatcher::open(settings_in(dir.path(), 100));
  ASSERT_TRUE(dispatcher.has_value()) << dispatcher.error();
  (*dispatcher)->log(Level::info, "zel_hub_desktop", "event=first");
  // An immutable folder: no entry of it may be removed or added, not even by root.
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  int flags = 0;
  if (::ioctl(folder, FS_IOC_GETFLAGS, &flags) != 0 ||
      (flags |= FS_IMMUTABLE_FL, ::ioctl(folder, FS_IOC_SETFLAGS, &flags)) != 0) {
    ::close(folder);
    GTEST_SKIP() << "cannot make a folder immutable here (file system or privilege)";
  }
  (*dispatcher)->log(Level::info, "zel_hub_desktop", "event=second");
  // The flag has to be cleared before dir goes out of scope, since until then the folder's
  // contents cannot be deleted.
  flags &= ~FS_IMMUTABLE_FL;
  ::ioctl(folder, FS_IOC_SETFLAGS, &flags);
  ::close(folder);
  EXPECT_EQ(read_file(dir.path() / "desktop.log"),
            "[2025-03-04][09:15:02][zel_hub_desktop][INFO] event=second\n");
}

struct FolderCase {
  const char* name;
  const char* state_home;  // nullptr: unset
  const char* home;
  const char* expected;  // nullptr: no folder
  friend void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }
};

class LogFolder : public testing::TestWithParam<FolderCase> {};

TEST_P(LogFolder, FollowsXdgStateHome) {
  const FolderCase& c = GetParam();
  const std::string saved_state =
      std::getenv("XDG_STATE_HOME") ? std::getenv("XDG_STATE_HOME") : "";
  // Kept apart from the value, since an empty variable and an unset one both save as an empty
  // string.
  const bool had_state = std::getenv("XDG_STATE_HOME") != nullptr;
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  if (c.state_home)
    ::setenv("XDG_STATE_HOME", c.state_home, 1);
  else
    ::unsetenv("XDG_STATE_HOME");
  if (c.home)
    ::setenv("HOME", c.home, 1);
  else
    ::unsetenv("HOME");
  // The answer is taken here and checked after the restoring code has run, so a failing assertion
  // cannot skip that code.
  const auto folder = shell::logging::default_log_folder("app.vornix.hub.desktop");
  if (had_state)
    ::setenv("XDG_STATE_HOME", saved_state.c_str(), 1);
  else
    ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", saved_home.c_str(), 1);
  if (c.expected) {
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->string(), c.expected);
  } else {
    EXPECT_FALSE(folder.has_value());
  }
}

// A relative XDG_STATE_HOME counts as unset and the path under HOME is used; with neither variable
// there is no folder.
INSTANTIATE_TEST_SUITE_P(
    Environment, LogFolder,
    testing::Values(FolderCase{"StateHomeSet", "/s", "/h", "/s/app.vornix.hub.desktop/logs"},
                    FolderCase{"StateHomeUnset", nullptr, "/h",
                               "/h/.local/state/app.vornix.hub.desktop/logs"},
                    FolderCase{"StateHomeRelativeIgnored", "rel", "/h",
                               "/h/.local/state/app.vornix.hub.desktop/logs"},
                    FolderCase{"NoHomeAtAll", nullptr, nullptr, nullptr}),
    [](const testing::TestParamInfo<FolderCase>& info) { return info.param.name; });

}  // namespace
