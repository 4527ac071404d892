// The macOS side of shell_platform: libSystem, and the macOS glue's per-user services (the log
// folder's form and the socket peer's user) through its plain-data seam.
//
// Built for macOS where CMake targets Apple; here it is built for its tests only
// (shell_platform_macos, with tests/macos/objc_shim.cpp standing in for the libSystem calls
// glibc lacks).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <shell/platform/macos/services.hpp>

#include "common.hpp"
#include "shell/platform/files.hpp"
#include "shell/platform/folders.hpp"
#include "shell/platform/process.hpp"
#include "shell/platform/sockets.hpp"
#include "shell/platform/system.hpp"
#include "shell/platform/wake.hpp"

extern "C" {
// libSystem (<mach-o/dyld.h>, <stdio.h>): declared here so that no SDK header is needed.
int _NSGetExecutablePath(char* buffer, std::uint32_t* size);
int renameatx_np(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags);
}

namespace shell::platform {
namespace {

constexpr unsigned int rename_swap = 0x2;  // RENAME_SWAP
constexpr unsigned int rename_excl = 0x4;  // RENAME_EXCL
// confstr's name of the per-user temporary folder (_CS_DARWIN_USER_TEMP_DIR); other systems
// answer it with EINVAL.
constexpr int cs_darwin_user_temp_dir = 65537;

bool set_close_on_exec(int fd) {
  return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// A new socket descriptor made close-on-exec and silent when written to after the peer left.
Fd prepare_socket(int fd) {
  Fd owned(fd);
  if (!owned) return owned;
  if (!set_close_on_exec(owned.get())) return Fd();
#ifdef SO_NOSIGPIPE
  const int on = 1;
  if (::setsockopt(owned.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) return Fd();
#endif
  return owned;
}

std::filesystem::path usable_temp_folder(const char* candidate) {
  if (candidate == nullptr || candidate[0] != '/') return {};
  std::filesystem::path folder(candidate);
  if (!detail::owned_directory(folder, true)) return {};
  return folder;
}

}  // namespace

std::string_view current_os() noexcept {
  return "darwin";
}

std::filesystem::path executable_path() {
  // Not NSBundle's executablePath: the update helper is no bundle, and this answer needs neither
  // the Objective-C runtime nor an application object. The path is the one the program was
  // started with, so links are resolved here as the Linux side's /proc/self/exe would.
  char given[PATH_MAX];
  std::uint32_t size = sizeof given;
  if (::_NSGetExecutablePath(given, &size) != 0) return {};
  char resolved[PATH_MAX];
  if (::realpath(given, resolved) == nullptr) return {};
  return std::filesystem::path(resolved);
}

std::filesystem::path running_image_path() {
  // macOS names no running image apart from its path; a restart after the file went away fails
  // and says so.
  return executable_path();
}

std::expected<ProgramRun, RunFailure> run_as_administrator(const std::vector<std::string>& asker,
                                                           const std::vector<std::string>& argv,
                                                           int input) {
  if (asker.empty()) return run_program(argv, {.input = input});
  // "do shell script" hands the command no descriptor of ours: the input goes by name, as a
  // private copy in the user's own temporary folder that only this user (and root) can open.
  std::filesystem::path folder = usable_temp_folder(std::getenv("TMPDIR"));
  if (folder.empty()) {
    return std::unexpected(RunFailure{RunFailure::Step::input, EACCES});
  }
  std::string copy_path = (folder / ".administrator-input-XXXXXX").string();
  Fd copy(::mkstemp(copy_path.data()));
  if (!copy) return std::unexpected(RunFailure{RunFailure::Step::input, errno});
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{copy_path};
  char buffer[1 << 16];
  for (off_t offset = 0;;) {
    const ssize_t n = pread_some(input, buffer, sizeof buffer, offset);
    if (n < 0) return std::unexpected(RunFailure{RunFailure::Step::input, errno});
    if (n == 0) break;
    if (!write_all(copy.get(), buffer, static_cast<std::size_t>(n))) {
      return std::unexpected(RunFailure{RunFailure::Step::input, errno});
    }
    offset += n;
  }
  copy.reset();
  using macos::Text;
  if (argv.empty()) return std::unexpected(RunFailure{RunFailure::Step::spawn, EINVAL});
  std::vector<Text> args;
  for (std::size_t i = 1; i < argv.size(); ++i)
    args.push_back(Text{argv[i].data(), argv[i].size()});
  const bool ran =
      macos::run_as_administrator(Text{argv[0].data(), argv[0].size()}, args.data(), args.size(),
                                  Text{copy_path.data(), copy_path.size()});
  return ProgramRun{ran ? 0 : 1, {}};
}

void close_inherited_descriptors_on_exec() noexcept {
  const int limit = ::getdtablesize();
  for (int fd = 3; fd < limit; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

Fd local_stream_socket() {
  return prepare_socket(::socket(AF_UNIX, SOCK_STREAM, 0));
}

Fd accept_connection(int listener) {
  return prepare_socket(::accept(listener, nullptr, nullptr));
}

ssize_t send_some(int socket, const void* data, std::size_t size) {
  // SO_NOSIGPIPE on the socket keeps SIGPIPE away; the flag does where the headers offer it
  // (the Linux build of this file for its tests has no SO_NOSIGPIPE).
#ifdef MSG_NOSIGNAL
  return ::send(socket, data, size, MSG_NOSIGNAL);
#else
  return ::send(socket, data, size, 0);
#endif
}

bool peer_is_current_user(int socket) {
  return macos::peer_is_current_user(socket);
}

std::expected<WakeUp, std::string> WakeUp::make() {
  int ends[2];
  if (::pipe(ends) != 0) return std::unexpected(errno_text("pipe"));
  Fd read(ends[0]);
  Fd write(ends[1]);
  if (!set_close_on_exec(read.get()) || !set_close_on_exec(write.get())) {
    return std::unexpected(errno_text("pipe"));
  }
  return WakeUp(std::move(read), std::move(write));
}

void WakeUp::signal() noexcept {
  const char one = 1;
  if (::write(write_.get(), &one, 1) < 0) {
    // Only a full pipe refuses, and a full pipe is readable already.
  }
}

std::expected<std::filesystem::path, std::string> runtime_folder(std::string_view app_id) {
  if (!detail::plain_name(app_id)) return std::unexpected(std::string(detail::invalid_app_id));
  // The system gives every user a private temporary folder under /var/folders and names it in
  // TMPDIR; confstr answers when the variable was dropped.
  if (auto folder = usable_temp_folder(std::getenv("TMPDIR")); !folder.empty()) return folder;
  char confstr_folder[PATH_MAX];
  const std::size_t n = ::confstr(cs_darwin_user_temp_dir, confstr_folder, sizeof confstr_folder);
  if (n > 0 && n <= sizeof confstr_folder) {
    if (auto folder = usable_temp_folder(confstr_folder); !folder.empty()) return folder;
  }
  return detail::private_tmp_folder(app_id);
}

std::expected<std::filesystem::path, std::string> log_folder(std::string_view app_id) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::unexpected("no log folder: HOME is not set");
  const std::string home_text(home);
  char out[PATH_MAX];
  std::size_t length = 0;
  if (!macos::log_folder(macos::Text{home_text.data(), home_text.size()},
                         macos::Text{app_id.data(), app_id.size()}, out, sizeof out, length)) {
    return std::unexpected("no log folder for the application identifier `" + std::string(app_id) +
                           "`");
  }
  return std::filesystem::path(std::string(out, length));
}

std::expected<void, std::string> check_user_folders() {
  static constexpr detail::UserFolder folders[] = {
      {nullptr, "Library/Logs"},
      {nullptr, "Library/Caches"},
  };
  return detail::check_user_folders(folders);
}

std::expected<std::filesystem::path, std::string> cache_folder() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return std::filesystem::path(home) / "Library" / "Caches";
  }
  if (auto folder = usable_temp_folder(std::getenv("TMPDIR")); !folder.empty()) return folder;
  return std::unexpected("neither HOME nor a private TMPDIR is set");
}

std::expected<std::filesystem::path, std::string> config_folder(std::string_view app_id) {
  // Settings files that are not the defaults system's property lists live beside the data.
  return data_folder(app_id);
}

std::expected<std::filesystem::path, std::string> data_folder(std::string_view app_id) {
  if (!detail::plain_name(app_id)) return std::unexpected(std::string(detail::invalid_app_id));
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::unexpected("no data folder: HOME is not set");
  return std::filesystem::path(home) / "Library" / "Application Support" / std::string(app_id);
}

bool exchange_at(int dir, const char* first, const char* second) noexcept {
  return ::renameatx_np(dir, first, dir, second, rename_swap) == 0;
}

bool rename_exclusive_at(int dir, const char* from, const char* to) noexcept {
  return ::renameatx_np(dir, from, dir, to, rename_excl) == 0;
}

Fd unnamed_file(const std::filesystem::path& dir) {
  // macOS has no unnamed files: a private one, removed at once.
  std::string pattern = (dir / ".unnamed-XXXXXX").string();
  Fd fd(::mkstemp(pattern.data()));
  if (!fd) return fd;
  ::unlink(pattern.c_str());
  if (!set_close_on_exec(fd.get())) return Fd();
  return fd;
}

bool fill_random(void* out, std::size_t size) noexcept {
  return ::getentropy(out, size) == 0;
}

bool make_pipe(Fd& read, Fd& write) noexcept {
  int ends[2];
  if (::pipe(ends) != 0) return false;
  Fd r(ends[0]);
  Fd w(ends[1]);
  if (!set_close_on_exec(r.get()) || !set_close_on_exec(w.get())) return false;
  read = std::move(r);
  write = std::move(w);
  return true;
}

}  // namespace shell::platform
