#include "shell/updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace shell::updater {
namespace fs = std::filesystem;
namespace {

class Fd {
public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_;
};

std::string errno_text() { return std::strerror(errno); }

std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// An entry name split into components, "." and empty components dropped. nullopt when the
// name is absolute or has a ".." component.
std::optional<std::vector<std::string>> components_of(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  while (!name.empty()) {
    auto slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return parts;
}

// A link target is accepted when it is relative, made of leading ".." steps that stay inside
// the root followed by plain names. The link's own folders are real directories (the walk
// below never follows links), so the ".." steps are exact, and the plain names lead to
// entries that are themselves checked the same way.
bool link_target_stays_inside(const std::vector<std::string>& link_parts, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::size_t depth = link_parts.size() - 1;  // folders above the link, inside the root
  bool descending = false;
  while (!target.empty()) {
    auto slash = target.find('/');
    std::string_view part = target.substr(0, slash);
    if (part == "..") {
      if (descending || depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      descending = true;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

// Opens the folder holding the last component, creating missing folders, never following a
// link. The returned descriptor is the folder itself when `parts` has one element.
std::expected<Fd, std::string> open_parent(int root, const std::vector<std::string>& parts, std::string_view name) {
  Fd current(fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected("could not open the staging folder: " + errno_text());
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
      return std::unexpected("could not create a folder for `" + std::string(name) + "`: " + errno_text());
    Fd next(openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next)
      return std::unexpected("the update package entry `" + std::string(name) +
                             "` passes through a link or a file");
    current = std::move(next);
  }
  return current;
}

std::expected<void, std::string> write_file(archive* a, archive_entry* entry, int dir, const std::string& leaf,
                                            std::string_view name) {
  Fd file(openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected("could not create `" + std::string(name) + "`: " + errno_text());
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    int rc = archive_read_data_block(a, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK)
      return std::unexpected("the update package could not be read: " + archive_error(a));
    const char* p = static_cast<const char*>(block);
    while (size > 0) {
      ssize_t n = pwrite(file.get(), p, size, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected("could not write `" + std::string(name) + "`: " + errno_text());
      p += n;
      size -= static_cast<std::size_t>(n);
      offset += n;
    }
  }
  // Sparse archives end in a hole that no data block covers.
  if (archive_entry_size_is_set(entry) && ftruncate(file.get(), archive_entry_size(entry)) != 0)
    return std::unexpected("could not write `" + std::string(name) + "`: " + errno_text());
  if (fchmod(file.get(), archive_entry_perm(entry) & 0777) != 0)
    return std::unexpected("could not set the mode of `" + std::string(name) + "`: " + errno_text());
  struct timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
  futimens(file.get(), times);
  return {};
}

}  // namespace

std::expected<void, std::string> unpack_archive(int fd, const fs::path& root) {
  if (lseek(fd, 0, SEEK_SET) != 0) return std::unexpected("could not read the update package: " + errno_text());
  Fd root_fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return std::unexpected("could not open the staging folder: " + errno_text());

  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), fd, 1 << 16) != ARCHIVE_OK)
    return std::unexpected("the update package is not a gzip-compressed tar archive: " +
                           archive_error(a.get()));

  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return std::unexpected("the update package could not be read: " +
                             archive_error(a.get()));
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto parts = components_of(name);
    if (!parts || name.empty())
      return std::unexpected("the update package entry `" + name + "` escapes the application folder");
    const char* hardlink = archive_entry_hardlink(entry);
    mode_t type = archive_entry_filetype(entry);
    if (parts->empty()) {
      // The archive's own "./" entry: the root exists already.
      if (type == AE_IFDIR && !hardlink) continue;
      return std::unexpected("the update package entry `" + name + "` escapes the application folder");
    }
    auto parent = open_parent(root_fd.get(), *parts, name);
    if (!parent) return std::unexpected(parent.error());
    const std::string& leaf = parts->back();

    if (hardlink) {
      auto source = components_of(hardlink);
      if (!source || source->empty())
        return std::unexpected("the update package entry `" + name + "` links outside the application folder");
      auto source_parent = open_parent(root_fd.get(), *source, hardlink);
      if (!source_parent) return std::unexpected(source_parent.error());
      if (linkat(source_parent->get(), source->back().c_str(), parent->get(), leaf.c_str(), 0) != 0)
        return std::unexpected("could not create the link `" + name + "`: " + errno_text());
      continue;
    }
    switch (type) {
      case AE_IFDIR: {
        mode_t mode = (archive_entry_perm(entry) & 0777) | 0700;
        if (mkdirat(parent->get(), leaf.c_str(), mode) != 0) {
          struct stat st {};
          if (errno != EEXIST || fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
              !S_ISDIR(st.st_mode))
            return std::unexpected("could not create the folder `" + name + "`: " + errno_text());
        }
        fchmodat(parent->get(), leaf.c_str(), mode, 0);
        break;
      }
      case AE_IFREG: {
        auto written = write_file(a.get(), entry, parent->get(), leaf, name);
        if (!written) return written;
        break;
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (!target || !link_target_stays_inside(*parts, target))
          return std::unexpected("the update package entry `" + name + "` links outside the application folder");
        if (symlinkat(target, parent->get(), leaf.c_str()) != 0)
          return std::unexpected("could not create the link `" + name + "`: " + errno_text());
        break;
      }
      default:
        return std::unexpected("the update package entry `" + name + "` is a device or special file");
    }
  }
  return {};
}

bool can_install_in_place(const InstallTarget& target) {
  return access(target.app_dir.parent_path().c_str(), W_OK | X_OK) == 0 &&
         access(target.app_dir.c_str(), W_OK | X_OK) == 0;
}

namespace {

bool holds_executable(const fs::path& dir, const fs::path& executable) {
  struct stat st {};
  return stat((dir / executable).c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string staging_prefix(const fs::path& app_dir) {
  std::string prefix(1, '.');
  prefix += app_dir.filename().string();
  prefix += ".update-";
  return prefix;
}

// Leftovers of an installation that was killed part-way.
void remove_stale_staging(const fs::path& app_dir) {
  std::error_code ec;
  std::string prefix = staging_prefix(app_dir);
  for (const auto& item : fs::directory_iterator(app_dir.parent_path(), ec)) {
    if (item.path().filename().string().starts_with(prefix) && item.is_directory(ec) && !item.is_symlink(ec))
      fs::remove_all(item.path(), ec);
  }
}

bool exchange(const fs::path& a, const fs::path& b) {
  return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

std::expected<void, std::string> install_package_fd(int fd, const InstallTarget& target, const InstallHooks& hooks) {
  const fs::path& app_dir = target.app_dir;
  if (!app_dir.is_absolute() || app_dir.filename().empty() || app_dir.filename() == "..")
    return std::unexpected("the application folder must be an absolute path");
  auto executable_parts = components_of(target.executable.string());
  if (!executable_parts || executable_parts->empty())
    return std::unexpected("the application's executable must be a path inside its folder");
  if (!holds_executable(app_dir, target.executable))
    return std::unexpected("the application folder " + app_dir.string() + " does not hold the application");
  // One installation per folder at a time: the staging clean-up below would otherwise take
  // another installation's work. The lock dies with the process, so a killed one never blocks.
  Fd parent_lock(open(app_dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_lock) return std::unexpected("could not open the folder above the application: " + errno_text());
  if (flock(parent_lock.get(), LOCK_EX | LOCK_NB) != 0)
    return std::unexpected("another installation of the application is in progress");
  auto step = [&](InstallStep s) { return !hooks.after_step || hooks.after_step(s); };
  const std::string injected = "the installation failed";

  remove_stale_staging(app_dir);
  std::string pattern = (app_dir.parent_path() / (staging_prefix(app_dir) + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) return std::unexpected("could not create the staging folder: " + errno_text());
  const fs::path staging = pattern;
  std::error_code ec;
  auto discard = [&](std::string message) -> std::expected<void, std::string> {
    fs::remove_all(staging, ec);
    return std::unexpected(std::move(message));
  };
  if (!step(InstallStep::staged)) return discard(injected);

  if (auto unpacked = unpack_archive(fd, staging); !unpacked) return discard(unpacked.error());
  struct stat old_mode {};
  if (stat(app_dir.c_str(), &old_mode) == 0) chmod(staging.c_str(), old_mode.st_mode & 07777);
  if (!step(InstallStep::unpacked)) return discard(injected);

  if (!holds_executable(staging, target.executable))
    return discard("the update package does not contain " + target.executable.string());
  if (!step(InstallStep::checked)) return discard(injected);

  // The swap. With an exchange, the application path always names a complete tree. Without
  // one, the old tree moves to a backup name first and comes back on any failure.
  if (hooks.allow_exchange && exchange(staging, app_dir)) {
    if (!step(InstallStep::swapped)) {
      if (!exchange(staging, app_dir))
        return std::unexpected("the installation failed and the old application could not be restored: " +
                               errno_text());
      return discard(injected);
    }
  } else {
    fs::path backup = staging;
    backup += ".old";
    if (rename(app_dir.c_str(), backup.c_str()) != 0)
      return discard("could not move the old application aside: " + errno_text());
    bool moved = rename(staging.c_str(), app_dir.c_str()) == 0;
    std::string failure = moved ? injected : "could not move the new application in place: " + errno_text();
    if (!moved || !step(InstallStep::swapped)) {
      if (moved) rename(app_dir.c_str(), staging.c_str());
      if (rename(backup.c_str(), app_dir.c_str()) != 0)
        return std::unexpected("the installation failed and the old application could not be restored: " +
                               errno_text());
      return discard(failure);
    }
    if (rename(backup.c_str(), staging.c_str()) != 0) fs::remove_all(backup, ec);
  }
  // The new tree is in place: failing to remove the old one is not a failed installation.
  fs::remove_all(staging, ec);
  step(InstallStep::cleaned);
  return {};
}

}  // namespace shell::updater
