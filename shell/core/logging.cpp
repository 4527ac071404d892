/*
 * Keeps the program's records in one file of limited size. FileDispatcher::open() prepares the
 * folder and the file, install() publishes the dispatcher in a process-wide pointer, and the free
 * log() forwards to it, doing nothing until then. A record is filtered by admits(), formatted
 * outside the lock and written under it by write_line(). service() does this setup when its plugin
 * starts, then routes the shell's own records through the log sink into the same file or to
 * standard error.
 */
#include "shell/logging.hpp"

#include <shell/handles.hpp>
#include <shell/log.hpp>
#include <shell/platform/fd.hpp>
#include <shell/platform/folders.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace shell::logging {

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "TRACE";
}

std::string format_line(std::chrono::system_clock::time_point when, std::string_view target,
                        Level level, std::string_view message) {
  // Flooring rounds towards the past before the conversion: half a second before the epoch gives
  // -1, not 0.
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[64];
  // tm counts years from 1900 and months from 0. 5 March 2024, 07:08:09 UTC gives
  // "[2024-03-05][07:08:09][", whose last bracket is closed after the target.
  const int n =
      std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d][", utc.tm_year + 1900,
                    utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string line;
  const std::string_view name = level_name(level);
  // The 5 covers the separators added below: two characters before the level, two after it and the
  // newline.
  line.reserve(static_cast<std::size_t>(n) + target.size() + name.size() + message.size() + 5);
  line.append(stamp, static_cast<std::size_t>(n));
  line.append(target);
  line.append("][");
  line.append(name);
  line.append("] ");
  line.append(message);
  line.push_back('\n');
  return line;
}

namespace {

// Takes the error number as an argument, so a caller can save errno before a clean-up call changes
// it, as write_line() does around ftruncate.
void report(std::string_view what, int error) noexcept {
  std::fprintf(stderr, "logging: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               std::strerror(error));
}

}  // namespace

FileDispatcher::FileDispatcher(FileSettings settings)
    : settings_(std::move(settings)), path_(settings_.folder / settings_.file_name) {
  // log() calls the clock without a check, so an empty one is replaced here.
  if (!settings_.clock) settings_.clock = [] { return std::chrono::system_clock::now(); };
}

FileDispatcher::~FileDispatcher() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::unique_ptr<FileDispatcher>, std::string> FileDispatcher::open(
    FileSettings settings) {
  if (settings.folder.empty()) return std::unexpected("no log folder");
  std::error_code ec;
  std::filesystem::create_directories(settings.folder, ec);
  if (ec) return std::unexpected("cannot create log folder: " + ec.message());
  std::unique_ptr<FileDispatcher> dispatcher(new FileDispatcher(std::move(settings)));

  struct stat st {};
  // A missing file makes stat fail and counts as below the limit. With a limit of 1000, a file of
  // 1000 bytes is replaced at the start and one of 999 is continued.
  const bool at_limit =
      ::stat(dispatcher->path_.c_str(), &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) >= dispatcher->settings_.max_file_bytes;
  if (auto opened = dispatcher->open_file(at_limit); !opened)
    return std::unexpected(opened.error());
  return dispatcher;
}

// Opens path_ for appending, after removing the old file when `replace` is set. On failure fd_ is
// left negative, which makes write_line() try to open the file again with the next record. Once
// the dispatcher is shared, the caller must hold mutex_.
std::expected<void, std::string> FileDispatcher::open_file(bool replace) {
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  // A folder that lets nobody remove the file (read-only to this user, or sticky and not the
  // user's own) may still let the file be emptied: the log still keeps one file.
  if (replace && ::unlink(path_.c_str()) != 0 && errno != ENOENT) flags |= O_TRUNC;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  fd_ = ::open(path_.c_str(), flags, 0600);
  if (fd_ < 0) {
    return std::unexpected(
        platform::errno_text(replace ? "cannot replace log file" : "cannot open log file"));
  }
  return {};
}

// Level grows towards detail, so max_level is the most detailed level kept: with info, a warning
// passes and a debug record does not. An empty prefix admits every target.
bool FileDispatcher::admits(Level level, std::string_view target) const noexcept {
  return level <= settings_.max_level && target.starts_with(settings_.target_prefix);
}

void FileDispatcher::log(Level level, std::string_view target, std::string_view message) noexcept {
  if (!admits(level, target)) return;
  try {
    // Formatting stays outside the lock to keep it short. The clock may therefore be called from
    // several threads at once, and lines can land slightly out of time order.
    const std::string line = format_line(settings_.clock(), target, level, message);
    const std::lock_guard lock(mutex_);
    write_line(line);
  } catch (...) {
    std::fputs("logging: record lost (out of memory)\n", stderr);
  }
}

// The caller holds mutex_: the size check, the replacement and the write must not mix with another
// thread's.
void FileDispatcher::write_line(const std::string& line) {
  if (fd_ < 0) {
    if (auto reopened = open_file(false); !reopened) {
      std::fprintf(stderr, "logging: %s\n", reopened.error().c_str());
      return;
    }
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    report("cannot read log file size", errno);
    return;
  }
  auto before = static_cast<std::uint64_t>(st.st_size);
  // With a limit of 100 and 80 bytes in the file, a line of 20 still fits and one of 21 replaces
  // the file first. An empty file takes a line of any length, since replacing it would gain no
  // room.
  if (before > 0 && before + line.size() > settings_.max_file_bytes) {
    if (auto replaced = open_file(true); !replaced) {
      std::fprintf(stderr, "logging: %s\n", replaced.error().c_str());
      return;
    }
    // The new file is empty, so a failed write must be cut back to 0, not to the old file's size.
    before = 0;
  }
  // The line goes whole or not at all: a write cut short (a full disk) is taken back, so the
  // next line does not continue a broken one. It is not tried again.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(fd_, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      // Only a line that was partly written needs taking back: if 10 of 30 bytes reached a file of
      // 80, it is cut from 90 to 80 again.
      if (left < line.size()) {
        if (::ftruncate(fd_, static_cast<off_t>(before)) != 0) {
          // Nothing more to do: the record is lost either way.
        }
      }
      report("cannot write log line", error);
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

// Drops the reason for a failure; service() asks platform::log_folder itself in order to report
// it.
std::optional<std::filesystem::path> default_log_folder(std::string_view app_id) {
  auto folder = platform::log_folder(app_id);
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

namespace {

// Installed once and never destroyed: records may arrive from detached threads until exit.
std::atomic<FileDispatcher*> g_dispatcher{nullptr};

}  // namespace

// The first dispatcher wins, even when two threads install at once. Ownership is released only
// after the exchange succeeds, so a refused dispatcher is destroyed on return and its file closed.
std::expected<void, std::string> install(std::unique_ptr<FileDispatcher> dispatcher) {
  if (!dispatcher) return std::unexpected("no dispatcher");
  FileDispatcher* expected = nullptr;
  if (!g_dispatcher.compare_exchange_strong(expected, dispatcher.get())) {
    return std::unexpected("a logger is already installed");
  }
  dispatcher.release();
  return {};
}

bool installed() noexcept {
  return g_dispatcher.load() != nullptr;
}

void log(Level level, std::string_view target, std::string_view message) noexcept {
  if (FileDispatcher* dispatcher = g_dispatcher.load()) dispatcher->log(level, target, message);
}

}  // namespace shell::logging

namespace shell::logging {
namespace {

// LogLevel rises with severity while Level falls, so the two are matched by name; a numeric cast
// would turn errors into details.
Level from_shell_level(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::trace:
      return Level::trace;
    case LogLevel::debug:
      return Level::debug;
    case LogLevel::info:
      return Level::info;
    case LogLevel::warn:
      return Level::warn;
    case LogLevel::error:
      return Level::error;
  }
  return Level::trace;
}

}  // namespace

Plugin service(ServiceSettings settings) {
  Plugin plugin;
  plugin.name = "log";
  plugin.init = [settings = std::move(settings)](
                    App& app, const nlohmann::json*) -> std::expected<InitOutcome, std::string> {
    FileSettings file;
    file.folder = settings.folder;
    if (file.folder.empty()) {
      auto folder = platform::log_folder(app.context().identifier);
      if (!folder) return std::unexpected(std::move(folder.error()));
      file.folder = std::move(*folder);
    }
    // Kept for the message below, because `file` is moved into open().
    const std::filesystem::path folder = file.folder;
    file.file_name = settings.file_name;
    file.max_level = settings.max_level;
    file.target_prefix = settings.target_prefix;
    file.max_file_bytes = settings.max_file_bytes;
    file.clock = settings.clock;
    // A log that cannot be kept (a read-only folder, a full disk, a file in the folder's place)
    // does not keep the application from running: this run keeps no log, and says so once.
    auto dispatcher = FileDispatcher::open(std::move(file));
    // A log that cannot be opened lets the start go on, but a dispatcher that is already installed
    // fails it, before the sink is touched.
    if (!dispatcher) {
      std::fprintf(stderr, "logging: no log in %s this run: %s\n", folder.c_str(),
                   dispatcher.error().c_str());
    } else if (auto installed_now = install(std::move(*dispatcher)); !installed_now) {
      return std::unexpected(installed_now.error());
    }
    // The file keeps the program's records only; the shell's own warnings and errors still
    // reach standard error, as they do before the service starts.
    set_log_sink([](LogLevel level, std::string_view target, std::string_view message) {
      const Level mapped = from_shell_level(level);
      FileDispatcher* dispatcher = g_dispatcher.load();
      // admits() is asked here, although log() asks again, to tell which records the file will not
      // take. With a target_prefix of "app", a warning from shell::media goes to standard error
      // and an info record from it is dropped. Without a dispatcher the same branch prints
      // warnings and errors.
      if (dispatcher && dispatcher->admits(mapped, target)) {
        dispatcher->log(mapped, target, message);
      } else if (mapped <= Level::warn) {
        const std::string_view name = level_name(mapped);
        std::fprintf(stderr, "[%.*s][%.*s] %.*s\n", static_cast<int>(target.size()), target.data(),
                     static_cast<int>(name.size()), name.data(), static_cast<int>(message.size()),
                     message.data());
      }
    });
    return InitOutcome::proceed();
  };
  return plugin;
}

}  // namespace shell::logging
