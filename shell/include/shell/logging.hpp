// The logging dispatcher: admission of records (level and target prefix), the line format, and
// a size-limited file destination that keeps one file.
//
// Threads: every function here may be called from any thread. A FileDispatcher serialises its
// file writes with one lock, so lines never interleave. The process-wide dispatcher is installed
// once and lives until the process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <shell/builder.hpp>

namespace shell::logging {

// Most severe first; a record is admitted when its level is at most the dispatcher's maximum.
enum class Level : std::uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_name(Level level) noexcept;

using Clock = std::function<std::chrono::system_clock::time_point()>;

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n", the time in UTC.
std::string format_line(std::chrono::system_clock::time_point when, std::string_view target,
                        Level level, std::string_view message);

struct FileSettings {
  std::filesystem::path folder;  // created with its parents when the dispatcher opens
  std::string file_name = "desktop.log";
  Level max_level = Level::info;
  std::string target_prefix;  // byte-wise, case-sensitive prefix of admitted targets
  std::uint64_t max_file_bytes = 1'000'000;
  Clock clock;  // system_clock::now when empty
};

// A file destination that keeps exactly one file: at open, a file already at the limit is
// replaced by an empty one (emptied in place where the folder lets nobody remove it); before each
// line, a non-empty file that the line would push past the limit is replaced the same way. A line
// longer than the limit still goes whole into an empty file. Each line is written with one write
// and nothing is buffered in the process; a line that cannot be written whole (a full disk) is
// taken back out, reported on standard error and lost, never tried again.
class FileDispatcher {
public:
  // Creates the folder, opens (or replaces) the file. The error names what failed.
  static std::expected<std::unique_ptr<FileDispatcher>, std::string> open(FileSettings settings);

  ~FileDispatcher();
  FileDispatcher(const FileDispatcher&) = delete;
  FileDispatcher& operator=(const FileDispatcher&) = delete;

  // Level and target test; records that fail it are never formatted.
  bool admits(Level level, std::string_view target) const noexcept;

  // Formats and appends one admitted record; does nothing for others. A failed write is reported
  // on standard error and the record is lost.
  void log(Level level, std::string_view target, std::string_view message) noexcept;

  const std::filesystem::path& path() const noexcept { return path_; }

private:
  explicit FileDispatcher(FileSettings settings);
  std::expected<void, std::string> open_file(bool truncate);
  void write_line(const std::string& line);

  FileSettings settings_;
  std::filesystem::path path_;
  std::mutex mutex_;
  int fd_ = -1;
};

// The per-user log folder for an application identifier (shell::platform::log_folder):
// $XDG_STATE_HOME/<app-id>/logs (default ~/.local/state) on Linux, ~/Library/Logs/<app-id>/ on
// macOS. Empty when the environment gives no absolute path to start from.
std::optional<std::filesystem::path> default_log_folder(std::string_view app_id);

// The process-wide dispatcher. install succeeds once; later calls fail and leave the first one.
std::expected<void, std::string> install(std::unique_ptr<FileDispatcher> dispatcher);
bool installed() noexcept;
// Sends a record to the installed dispatcher; without one, the record is dropped.
void log(Level level, std::string_view target, std::string_view message) noexcept;

struct ServiceSettings {
  std::string file_name = "desktop.log";
  Level max_level = Level::info;
  std::string target_prefix;
  std::uint64_t max_file_bytes = 1'000'000;
  // Empty: default_log_folder(Context::identifier).
  std::filesystem::path folder;
  Clock clock;
};

// The logging service (plug-in "log"). Its init opens the file destination in the log folder,
// installs it as the process-wide dispatcher and routes the shell's own diagnostic lines
// (shell::log) through it, where the target filter applies to them like to every record; the
// ones it refuses at level Warn or Error are written to standard error instead. No folder from
// the environment, or a dispatcher already installed, fails the init; a folder or file that
// cannot be created or opened (read-only, a full disk) leaves the run without a log file, which
// the init says once on standard error.
Plugin service(ServiceSettings settings);

}  // namespace shell::logging
