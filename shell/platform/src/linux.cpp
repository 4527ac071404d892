// The Linux side of shell_platform.
#include <fcntl.h>
#include <linux/close_range.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "common.hpp"
#include "shell/platform/files.hpp"
#include "shell/platform/folders.hpp"
#include "shell/platform/process.hpp"
#include "shell/platform/sockets.hpp"
#include "shell/platform/system.hpp"
#include "shell/platform/wake.hpp"

namespace shell::platform {

std::string_view current_os() noexcept {
  return "linux";
}

std::filesystem::path executable_path() {
  char path[4096];
  // readlink adds no NUL, so the string below is built from the returned length. A failure gives
  // an empty path.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  return std::filesystem::path(std::string(path, static_cast<std::size_t>(n)));
}

std::filesystem::path running_image_path() {
  // The link itself, not its target as in executable_path(): the kernel opens the running image
  // through it even after the file was replaced or deleted. It means this process only while this
  // process resolves it.
  return "/proc/self/exe";
}

std::expected<ProgramRun, RunFailure> run_as_administrator(const std::vector<std::string>& asker,
                                                           const std::vector<std::string>& argv,
                                                           int input) {
  // The asker's words go in front, so {"ask"} and {"/opt/setup", "-q"} run as "ask /opt/setup -q".
  // An empty asker runs argv directly. `input` becomes the program's standard input, which
  // run_program() rewinds first.
  std::vector<std::string> command = asker;
  command.insert(command.end(), argv.begin(), argv.end());
  return run_program(command, {.input = input});
}

// Marks descriptors from 3 up instead of closing them, so they stay usable here until an exec
// succeeds; 0, 1 and 2 are passed on.
void close_inherited_descriptors_on_exec() noexcept {
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
}

Fd local_stream_socket() {
  // The flag is set in the same call that makes the descriptor, so another thread that starts a
  // program in between cannot leak it.
  return Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

Fd accept_connection(int listener) {
  // An accepted socket does not take close-on-exec over from the listener, so it has to be asked
  // for again.
  return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

ssize_t send_some(int socket, const void* data, std::size_t size) {
  // With the peer gone this fails with EPIPE instead of raising SIGPIPE, which would end the
  // process by default. Fewer than `size` bytes may be taken; the caller gets the count.
  return ::send(socket, data, size, MSG_NOSIGNAL);
}

bool peer_is_current_user(int socket) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // The kernel recorded these credentials when the connection was made, so they do not follow a
  // later change of the peer's user.
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return false;
  }
  return cred.uid == ::getuid();
}

std::expected<WakeUp, std::string> WakeUp::make() {
  Fd fd(::eventfd(0, EFD_CLOEXEC));
  if (!fd) return std::unexpected(errno_text("eventfd"));
  // One eventfd serves both ends, so the write end stays empty and signal() writes to read_.
  return WakeUp(std::move(fd), Fd());
}

void WakeUp::signal() noexcept {
  // An eventfd takes 8-byte integers and adds them to its counter, so several signals before a
  // read merge into one wake-up.
  const std::uint64_t one = 1;
  if (::write(read_.get(), &one, sizeof one) < 0) {
    // eventfd writes fail only on overflow, which one write cannot reach.
  }
}

std::expected<std::filesystem::path, std::string> runtime_folder(std::string_view app_id) {
  if (!detail::plain_name(app_id)) return std::unexpected(std::string(detail::invalid_app_id));
  // The session's runtime folder holds the single-instance socket: another user who could
  // change it could take that socket's place. Set but not safe is an error, not a reason to
  // look elsewhere.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    // lstat, not stat: a link is refused as "not a folder" even when it leads to a good one.
    struct stat st {};
    // Built before the call whose failure it describes, so that making the string cannot change
    // errno.
    const std::string shown = std::string("XDG_RUNTIME_DIR (") + runtime + ")";
    if (::lstat(runtime, &st) != 0) return std::unexpected(errno_text(shown));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(shown + " is not a folder");
    if (st.st_uid != ::getuid()) return std::unexpected(shown + " belongs to another user");
    // 022 is write permission for group and others: 0700 and 0755 pass, while 0770 leaves 020 and
    // is refused.
    if ((st.st_mode & 022) != 0)
      return std::unexpected(shown + " may be changed by other users (mode " +
                             detail::mode_text(st.st_mode) + ")");
    return std::filesystem::path(runtime);
  }
  // Reached when the variable is unset, empty or relative; a set absolute folder that fails a
  // check has already returned an error.
  return detail::private_tmp_folder(app_id);
}

std::expected<std::filesystem::path, std::string> log_folder(std::string_view app_id) {
  std::filesystem::path base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    // With HOME=/home/u and the identifier "demo" the result is /home/u/.local/state/demo/logs. An
    // empty or relative XDG_STATE_HOME counts as unset and ends up here too.
    base = std::filesystem::path(home) / ".local" / "state";
  } else {
    return std::unexpected("no log folder: neither XDG_STATE_HOME nor HOME is set");
  }
  return base / std::string(app_id) / "logs";
}

std::expected<void, std::string> check_user_folders() {
  // XDG_RUNTIME_DIR has no place under HOME, so it is checked only when it is set.
  static constexpr detail::UserFolder folders[] = {
      {"XDG_DATA_HOME", ".local/share"}, {"XDG_CONFIG_HOME", ".config"},
      {"XDG_CACHE_HOME", ".cache"},      {"XDG_STATE_HOME", ".local/state"},
      {"XDG_RUNTIME_DIR", nullptr},
  };
  return detail::check_user_folders(folders);
}

std::expected<std::filesystem::path, std::string> cache_folder() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') return cache;
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    return std::filesystem::path(home) / ".cache";
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    struct stat st {};
    // Stricter than runtime_folder() on the mode: any group or other bit is refused, so 0755 fails
    // here. stat follows links, so a link to a private folder is accepted.
    if (::stat(runtime, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
      return std::unexpected("XDG_RUNTIME_DIR is not this user's own");
    }
    return runtime;
  }
  return std::unexpected("neither HOME nor XDG_RUNTIME_DIR is set");
}

std::expected<std::filesystem::path, std::string> config_folder(std::string_view app_id) {
  // The identifier becomes one path component; "..", "a/b" or an empty one would lead out of the
  // base folder or name the base itself.
  if (!detail::plain_name(app_id)) return std::unexpected(std::string(detail::invalid_app_id));
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
    return std::filesystem::path(config) / std::string(app_id);
  }
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return std::filesystem::path(home) / ".config" / std::string(app_id);
  }
  return std::unexpected("no config folder: neither XDG_CONFIG_HOME nor HOME is set");
}

std::expected<std::filesystem::path, std::string> data_folder(std::string_view app_id) {
  if (!detail::plain_name(app_id)) return std::unexpected(std::string(detail::invalid_app_id));
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
    return std::filesystem::path(data) / std::string(app_id);
  }
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share" / std::string(app_id);
  }
  return std::unexpected("no data folder: neither XDG_DATA_HOME nor HOME is set");
}

bool exchange_at(int dir, const char* first, const char* second) noexcept {
  // Both names must exist, and both are looked up in the opened folder `dir`, so renaming that
  // folder meanwhile does not matter.
  return ::renameat2(dir, first, dir, second, RENAME_EXCHANGE) == 0;
}

bool rename_exclusive_at(int dir, const char* from, const char* to) noexcept {
  // The kernel tests for `to` and renames in one step, so a file made by someone else at that
  // moment is not overwritten.
  return ::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0;
}

Fd unnamed_file(const std::filesystem::path& dir) {
  // Not every filesystem supports O_TMPFILE; any failure of this call leads to the named file
  // below.
  Fd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  std::string pattern = (dir / ".unnamed-XXXXXX").string();
  fd = Fd(::mkostemp(pattern.data(), O_CLOEXEC));
  // mkostemp wrote the chosen name into `pattern`. Once unlinked, the file lives until its last
  // descriptor is closed.
  if (fd) ::unlink(pattern.c_str());
  return fd;
}

bool fill_random(void* out, std::size_t size) noexcept {
  // A large request can be cut short by a signal; fewer bytes than asked for count as failure, so
  // a partly filled buffer is never reported as filled.
  return ::getrandom(out, size, 0) == static_cast<ssize_t>(size);
}

bool make_pipe(Fd& read, Fd& write) noexcept {
  // `read` and `write` are assigned only after the call succeeded, so a failure leaves the
  // caller's descriptors as they were.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  read = Fd(ends[0]);
  write = Fd(ends[1]);
  return true;
}

}  // namespace shell::platform
