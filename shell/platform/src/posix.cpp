// What POSIX gives every system alike, and the parts the system sources share.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common.hpp"
#include "shell/platform/fd.hpp"

namespace shell::platform {

void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string errno_text() {
  const int error = errno;
  return std::strerror(error);
}

std::string errno_text(std::string_view what) {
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
  if (::lstat(folder.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  return !require_private || (st.st_mode & 077) == 0;
}

std::expected<std::filesystem::path, std::string> private_tmp_folder(std::string_view app_id) {
  const std::filesystem::path folder =
      std::filesystem::path("/tmp") / (std::string(app_id) + "-" + std::to_string(::getuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errno_text("cannot create " + folder.string()));
  }
  if (!owned_directory(folder, true)) {
    return std::unexpected(folder.string() + " is not a private folder of this user");
  }
  return folder;
}

}  // namespace detail
}  // namespace shell::platform
