// What POSIX gives every system alike, and the parts the system sources share.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "common.hpp"
#include "shell/platform/fd.hpp"
#include "shell/platform/files.hpp"
#include "shell/platform/process.hpp"

// POSIX leaves this declaration to the program; run_program() passes it on when no environment is
// given.
extern char** environ;

namespace shell::platform {

void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  // -1 marks an empty Fd: a second reset() does nothing and cannot close a number the system has
  // since given to another file.
  fd_ = -1;
}

ssize_t read_some(int fd, void* buffer, std::size_t size) noexcept {
  while (true) {
    const ssize_t n = ::read(fd, buffer, size);
    // Only an interruption by a signal is retried. 0 is the end of the file, and a count below
    // `size` is passed on as it is.
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t pread_some(int fd, void* buffer, std::size_t size, std::int64_t offset) noexcept {
  while (true) {
    // pread leaves the descriptor's own position alone, so other users of the same open file are
    // not disturbed.
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool write_all(int fd, const void* data, std::size_t size) noexcept {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, next, size);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, since retrying it could loop forever. Otherwise the
    // loop goes on with the rest: if 4 of 10 bytes are taken, 6 remain from next + 4.
    if (n <= 0) return false;
    next += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool pwrite_all(int fd, const void* data, std::size_t size, std::int64_t offset) noexcept {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, next, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    next += n;
    size -= static_cast<std::size_t>(n);
    // The file offset has to move with the data pointer, or the rest would overwrite the part just
    // written.
    offset += n;
  }
  return true;
}

std::string errno_text() {
  const int error = errno;
  return std::strerror(error);
}

std::string errno_text(std::string_view what) {
  // Saved first because building the string may allocate and change errno.
  const int error = errno;
  std::string text(what);
  text += ": ";
  text += std::strerror(error);
  return text;
}

namespace detail {

bool plain_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

bool owned_directory(const std::filesystem::path& folder, bool require_private) {
  struct stat st {};
  // lstat reports a link as a link, so it fails the directory test below even when it leads to a
  // folder of this user.
  if (::lstat(folder.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  // For 0755 the mask leaves 055, so the folder is not private; 0700 leaves 0.
  return !require_private || (st.st_mode & 077) == 0;
}

std::string mode_text(unsigned mode) {
  char text[8];
  // The mask drops the file type and keeps the set-id and sticky bits: 040755 gives "0755" and
  // 041777 gives "1777".
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

std::expected<std::filesystem::path, std::string> private_tmp_folder(std::string_view app_id) {
  const std::filesystem::path folder =
      std::filesystem::path("/tmp") / (std::string(app_id) + "-" + std::to_string(::getuid()));
  // mkdir creates and tests in one step and fails with EEXIST on anything already there, a link
  // included. That case is not trusted but goes through the same checks below as a new folder.
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // Made now: 0700 whatever the umask left of it.
    if (::chmod(folder.c_str(), 0700) != 0)
      return std::unexpected(errno_text("cannot set the mode of " + folder.string()));
  } else if (errno != EEXIST) {
    return std::unexpected(errno_text("cannot create " + folder.string()));
  }
  // Someone else may have made it first: it must be a real folder of this user's, 0700.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(errno_text(folder.string()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(folder.string() + " is not a folder");
  if (st.st_uid != ::getuid()) return std::unexpected(folder.string() + " belongs to another user");
  // Compared as a whole, so extra bits such as setgid (02700) are refused along with group or
  // other permissions.
  if ((st.st_mode & 07777) != 0700)
    return std::unexpected(folder.string() + " has mode " + mode_text(st.st_mode) +
                           ", not 0700");
  return folder;
}

namespace {

// What keeps `folder` from holding folders of its own, or nothing: it must be a folder or, while
// it does not exist, the nearest part of it that exists must be one.
std::optional<std::string> not_a_folder(const std::filesystem::path& folder) {
  std::filesystem::path part = folder;
  for (;;) {
    struct stat st {};
    // Climbs until something exists. If /home/u/.cache/x is missing along with .cache, /home/u
    // decides; if /home/u/f is a plain file, /home/u/f/x is reported as impossible to make. stat
    // follows links, so a link to a folder is good enough.
    if (::stat(part.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return std::nullopt;
      if (part == folder) return std::string("is not a folder");
      return "cannot be made: " + part.string() + " is not a folder";
    }
    // ENOTDIR means that a part further up is no folder; climbing on finds it and lets the message
    // name it. Other errors, such as a denied search, end the climb.
    if (errno != ENOENT && errno != ENOTDIR) return errno_text("cannot be reached");
    // Nothing is left above the root, whose parent_path() is itself, so the loop has to stop here.
    if (!part.has_relative_path()) return std::nullopt;
    part = part.parent_path();
  }
}

}  // namespace

std::expected<void, std::string> check_user_folders(std::span<const UserFolder> folders) {
  const char* home = std::getenv("HOME");
  // HOME is required even when each variable in the list is set.
  if (home == nullptr || *home == '\0') return std::unexpected("HOME is not set");
  if (*home != '/')
    return std::unexpected("HOME (" + std::string(home) + ") is not an absolute path");
  struct stat st {};
  if (::stat(home, &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected("HOME (" + std::string(home) + ") is not an existing folder");
  }
  for (const UserFolder& f : folders) {
    const char* value = f.variable != nullptr ? std::getenv(f.variable) : nullptr;
    std::filesystem::path folder;
    std::string name;
    if (value != nullptr && *value != '\0') {
      name = std::string(f.variable) + " (" + value + ")";
      // A relative value is an error here, while an empty one falls back to the place under HOME
      // like an unset one.
      if (*value != '/') return std::unexpected(name + " is not an absolute path");
      folder = value;
    } else if (f.under_home != nullptr) {
      folder = std::filesystem::path(home) / f.under_home;
      name = folder.string();
      if (f.variable != nullptr) name += " (where " + std::string(f.variable) + " is unset)";
    } else {
      continue;
    }
    // The first folder with a problem ends the check, so the order of the list decides which one
    // is reported.
    if (auto problem = not_a_folder(folder)) return std::unexpected(name + " " + *problem);
  }
  return {};
}

}  // namespace detail

std::string ProgramRun::last_line() const {
  std::string_view text = output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const auto at = text.rfind('\n');
  // Trailing line ends are already gone, so "a\nb\r\n" gives "b". Empty output, or output of line
  // ends alone, gives an empty string.
  return std::string(at == std::string_view::npos ? text : text.substr(at + 1));
}

std::expected<ProgramRun, RunFailure> run_program(const std::vector<std::string>& argv,
                                                  const RunOptions& options) {
  if (argv.empty()) return std::unexpected(RunFailure{RunFailure::Step::spawn, EINVAL});
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  // `args` points into `words`, which must not change or go away before posix_spawn has returned.
  for (auto& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  std::vector<std::string> variables = options.environment.value_or(std::vector<std::string>{});
  std::vector<char*> env;
  for (auto& variable : variables) env.push_back(variable.data());
  env.push_back(nullptr);

  Fd out_read;
  Fd out_write;
  if (!make_pipe(out_read, out_write)) {
    return std::unexpected(RunFailure{RunFailure::Step::pipe, errno});
  }
  // The child's copy shares this file position, so it is moved to the start for the child to read
  // everything. An input that cannot seek, such as a pipe, is refused.
  if (options.input && ::lseek(*options.input, 0, SEEK_SET) != 0) {
    return std::unexpected(RunFailure{RunFailure::Step::input, errno});
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input) {
    posix_spawn_file_actions_adddup2(&actions, *options.input, 0);
  } else {
    // Without an input the child reads the end of the file at once instead of sharing this
    // process's standard input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // Both outputs go into one pipe, so error messages land in `output` too. The copies made by dup2
  // stay open across the exec.
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 2);
  pid_t pid = -1;
  // args[0] is used as a path, with no search through PATH. The error comes back as the result,
  // not in errno. An environment that is given but empty starts the child with no variables; one
  // that is not given passes on this process's own.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(),
                             options.environment ? env.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  // This process's write end must be closed before reading, or the loop below would never see the
  // end of the pipe.
  out_write.reset();
  if (rc != 0) return std::unexpected(RunFailure{RunFailure::Step::spawn, rc});

  constexpr std::size_t kept = 64 * 1024;
  ProgramRun run;
  char buffer[4096];
  while (true) {
    const ssize_t n = read_some(out_read.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    // Only the first 64 KiB are kept: with 65000 bytes stored, a read of 4096 adds 536. Reading
    // goes on after that, because a child facing a full pipe would block and never exit.
    run.output.append(buffer, std::min(static_cast<std::size_t>(n), kept - run.output.size()));
  }
  out_read.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code, so run.status keeps its initial value.
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

}  // namespace shell::platform
