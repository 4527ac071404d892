#include "shell/updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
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

#include <shell/platform/fd.hpp>
#include <shell/platform/files.hpp>

#include "shell/updater/minisign.hpp"
#include "shell/updater/platform.hpp"
#include "shell/updater/version.hpp"

namespace shell::updater {
namespace fs = std::filesystem;
namespace {

using platform::errno_text;
using platform::Fd;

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

std::expected<void, std::string> write_file(archive* a, archive_entry* entry, int dir,
                                            const std::string& leaf, std::string_view name,
                                            mode_t mask) {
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
    if (!platform::pwrite_all(file.get(), block, size, offset))
      return std::unexpected("could not write `" + std::string(name) + "`: " + errno_text());
  }
  // Sparse archives end in a hole that no data block covers.
  if (archive_entry_size_is_set(entry) && ftruncate(file.get(), archive_entry_size(entry)) != 0)
    return std::unexpected("could not write `" + std::string(name) + "`: " + errno_text());
  if (fchmod(file.get(), archive_entry_perm(entry) & 0777 & ~mask) != 0)
    return std::unexpected("could not set the mode of `" + std::string(name) + "`: " + errno_text());
  struct timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
  futimens(file.get(), times);
  return {};
}

// The package as libarchive reads it: sequential reads from the descriptor, each chunk fed to
// the verifier first, so the bytes checked are the bytes unpacked.
struct PackageReader {
  int fd;
  Verifier* verifier;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(1 << 16);
  bool failed = false;

  ssize_t next(const void** out) {
    const ssize_t n = platform::read_some(fd, buffer.data(), buffer.size());
    if (n < 0) {
      failed = true;
      return -1;
    }
    if (verifier && n > 0) verifier->update({buffer.data(), static_cast<std::size_t>(n)});
    *out = buffer.data();
    return n;
  }
  // What libarchive did not need (padding after the end of the archive) is part of the
  // signed bytes too.
  bool drain() {
    const void* ignored = nullptr;
    ssize_t n;
    while ((n = next(&ignored)) > 0) {
    }
    return n == 0;
  }
};

la_ssize_t read_callback(archive*, void* user, const void** buffer) {
  return static_cast<PackageReader*>(user)->next(buffer);
}

std::expected<Fd, std::string> open_directory_at(int dir, const std::string& name) {
  Fd fd(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_text());
  return fd;
}

// Extracts the archive read from `reader` into the empty folder open at `root`.
std::expected<void, std::string> unpack_archive(PackageReader& reader, int root, mode_t mask) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), &reader, nullptr, read_callback, nullptr) != ARCHIVE_OK)
    return std::unexpected(reader.failed
                               ? "could not read the update package: " + errno_text()
                               : "the update package is not a gzip-compressed tar archive: " +
                                     archive_error(a.get()));

  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return std::unexpected("the update package could not be read: " + archive_error(a.get()));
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
    auto parent = open_parent(root, *parts, name);
    if (!parent) return std::unexpected(parent.error());
    const std::string& leaf = parts->back();

    if (hardlink) {
      auto source = components_of(hardlink);
      if (!source || source->empty())
        return std::unexpected("the update package entry `" + name + "` links outside the application folder");
      auto source_parent = open_parent(root, *source, hardlink);
      if (!source_parent) return std::unexpected(source_parent.error());
      // A symbolic link's target is relative to where the link is; a second name for it
      // elsewhere in the tree would resolve somewhere its own check never saw.
      struct stat st {};
      if (fstatat(source_parent->get(), source->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected("could not create the link `" + name + "`: " + errno_text());
      if (!S_ISREG(st.st_mode))
        return std::unexpected("the update package entry `" + name +
                               "` is a hard link to a link or a folder");
      if (linkat(source_parent->get(), source->back().c_str(), parent->get(), leaf.c_str(), 0) != 0)
        return std::unexpected("could not create the link `" + name + "`: " + errno_text());
      continue;
    }
    switch (type) {
      case AE_IFDIR: {
        mode_t mode = ((archive_entry_perm(entry) & 0777) | 0700) & ~mask;
        if (mkdirat(parent->get(), leaf.c_str(), mode) != 0) {
          struct stat st {};
          if (errno != EEXIST || fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
              !S_ISDIR(st.st_mode))
            return std::unexpected("could not create the folder `" + name + "`: " + errno_text());
        }
        // Relative to the parent's descriptor and not through a link: the name was checked to
        // be a real folder, or was just made as one.
        auto folder = open_directory_at(parent->get(), leaf);
        if (!folder || fchmod(folder->get(), mode) != 0)
          return std::unexpected("could not set the mode of `" + name + "`");
        break;
      }
      case AE_IFREG: {
        auto written = write_file(a.get(), entry, parent->get(), leaf, name, mask);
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
  if (!reader.drain()) return std::unexpected("could not read the update package: " + errno_text());
  return {};
}

// Removes `name` inside `dir` and, for a folder, everything in it, never following a link.
bool remove_tree_at(int dir, const std::string& name) {
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlinkat(dir, name.c_str(), 0) == 0;
  auto folder = open_directory_at(dir, name);
  if (!folder) return false;
  DIR* listing = fdopendir(folder->get());
  if (listing == nullptr) return false;
  (void)folder->release();
  std::vector<std::string> names;
  while (dirent* item = readdir(listing)) {
    std::string_view entry = item->d_name;
    if (entry != "." && entry != "..") names.emplace_back(entry);
  }
  bool ok = true;
  for (const auto& entry : names) ok = remove_tree_at(dirfd(listing), entry) && ok;
  closedir(listing);
  return ok && unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
}

std::string staging_prefix(const std::string& app_name) {
  return "." + app_name + ".update-";
}

// Leftovers of an installation that was killed part-way: real folders of this user only.
void remove_stale_staging(int parent, const std::string& app_name) {
  Fd listing_fd(fcntl(parent, F_DUPFD_CLOEXEC, 0));
  if (!listing_fd) return;
  DIR* listing = fdopendir(listing_fd.get());
  if (listing == nullptr) return;
  (void)listing_fd.release();
  std::string prefix = staging_prefix(app_name);
  std::vector<std::string> stale;
  while (dirent* item = readdir(listing)) {
    std::string entry = item->d_name;
    struct stat st {};
    if (entry.starts_with(prefix) &&
        fstatat(parent, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == geteuid())
      stale.push_back(entry);
  }
  closedir(listing);
  for (const auto& entry : stale) remove_tree_at(parent, entry);
}

std::string random_suffix() {
  static constexpr char alphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[8] = {};
  if (!platform::fill_random(bytes, sizeof bytes)) return {};
  std::string out;
  for (unsigned char b : bytes) out += alphabet[b % (sizeof alphabet - 1)];
  return out;
}

// The program at `executable` (components relative to the folder at `root`), never through
// a link: a regular file that someone may run.
std::expected<Fd, std::string> open_program(int root, const std::vector<std::string>& executable) {
  auto parent = open_parent(root, executable, "");
  if (!parent) return std::unexpected(parent.error());
  Fd program(openat(parent->get(), executable.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!program || fstat(program.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & 0111) == 0)
    return std::unexpected("no program");
  return program;
}

bool root_owned(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// The new program against the rules: the release's version, newer than the running one and
// than the one installed now (`installed`, when it names one), built for the rules' target.
std::expected<void, std::string> check_program(int program, const InstallRules& rules,
                                               const std::optional<Version>& installed) {
  auto marker = read_package_marker(rules.package_kind, program);
  if (rules.version || rules.newer_than) {
    if (!marker || !marker->version)
      return std::unexpected("the update package's program carries no version");
    const Version& found = *marker->version;
    if (rules.version && !(found == *rules.version))
      return std::unexpected("the update package holds version " + found.to_string() +
                             ", not the release's version " + rules.version->to_string());
    if (rules.newer_than) {
      const Version& floor =
          installed && *installed > *rules.newer_than ? *installed : *rules.newer_than;
      if (!(found > floor))
        return std::unexpected("the update package's version " + found.to_string() +
                               " is not newer than the installed version " + floor.to_string());
    }
  }
  if (!rules.target.empty()) {
    if (!marker || !marker->target)
      return std::unexpected("the update package's program names no target");
    if (*marker->target != rules.target)
      return std::unexpected("the update package is built for " + *marker->target + ", not " +
                             std::string(rules.target));
    auto parts = parse_package_target(rules.target);
    if (!parts) return std::unexpected("`" + std::string(rules.target) + "` is not a target key");
    if (auto runs = check_executable_machine(program, parts->os, parts->arch); !runs)
      return std::unexpected(runs.error());
  }
  return {};
}

// The version the program in the application folder carries, if it carries one.
std::optional<Version> installed_version(int app, const std::vector<std::string>& executable,
                                         const PackageKindRecord& package_kind) {
  auto program = open_program(app, executable);
  if (!program) return std::nullopt;
  auto marker = read_package_marker(package_kind, program->get());
  return marker ? marker->version : std::nullopt;
}

// Takes the installation lock: an flock on a file that only this user may open, so that nobody
// else can hold it. The lock dies with the descriptor (and the process), so a killed
// installation never blocks the next one.
std::expected<Fd, std::string> take_install_lock(int parent, const std::string& app_name,
                                                 const fs::path& lock_file) {
  const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  Fd lock;
  std::string shown;
  if (lock_file.empty()) {
    const std::string name = "." + app_name + ".lock";
    lock = Fd(openat(parent, name.c_str(), flags, 0600));
    shown = name;
  } else {
    lock = Fd(open(lock_file.c_str(), flags, 0600));
    shown = lock_file.string();
  }
  if (!lock)
    return std::unexpected("could not open the installation lock file " + shown + ": " +
                           errno_text());
  struct stat st {};
  if (fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0)
    return std::unexpected("the installation lock file " + shown +
                           " is not a private file of this user");
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
    return std::unexpected("another installation of the application is in progress");
  return lock;
}

struct Installation {
  std::string app_name;
  std::vector<std::string> executable;
  Fd parent;  // the folder above the application
  Fd app;     // the application folder
  struct stat app_stat {};
};

// Opens the folder above the application, once; checks the application folder in it and, for
// an installation as root, that both belong to root and nobody else may write to them.
std::expected<Installation, std::string> open_installation(const InstallTarget& target,
                                                           const InstallRules& rules) {
  const fs::path& app_dir = target.app_dir;
  Installation out;
  out.app_name = app_dir.filename().string();
  if (!app_dir.is_absolute() || out.app_name.empty() || out.app_name == "." || out.app_name == "..")
    return std::unexpected("the application folder must be an absolute path");
  auto executable = components_of(target.executable.string());
  if (!executable || executable->empty())
    return std::unexpected("the application's executable must be a path inside its folder");
  out.executable = std::move(*executable);
  out.parent = Fd(open(app_dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.parent)
    return std::unexpected("could not open the folder above the application: " + errno_text());
  auto app = open_directory_at(out.parent.get(), out.app_name);
  if (rules.root_owned && (!root_owned(out.parent.get()) || !app || !root_owned(app->get())))
    return std::unexpected(
        "the application folder " + app_dir.string() +
        " and the folder above it must belong to root and be writable by nobody else");
  if (!app || !open_program(app->get(), out.executable))
    return std::unexpected("the application folder " + app_dir.string() + " does not hold the application");
  if (fstat(app->get(), &out.app_stat) != 0)
    return std::unexpected("could not read the application folder: " + errno_text());
  out.app = std::move(*app);
  return out;
}

}  // namespace

std::expected<void, std::string> check_installation(const InstallTarget& target,
                                                    const InstallRules& rules) {
  auto installation = open_installation(target, rules);
  if (!installation) return std::unexpected(installation.error());
  return {};
}

bool can_install_in_place(const InstallTarget& target) {
  return access(target.app_dir.parent_path().c_str(), W_OK | X_OK) == 0 &&
         access(target.app_dir.c_str(), W_OK | X_OK) == 0;
}

std::expected<void, std::string> install_package_fd(int fd, const InstallTarget& target,
                                                    const InstallHooks& hooks,
                                                    const InstallRules& rules) {
  auto installation = open_installation(target, rules);
  if (!installation) return std::unexpected(installation.error());
  const std::string& app_name = installation->app_name;
  const std::vector<std::string>& executable = installation->executable;
  const Fd& parent = installation->parent;
  const struct stat& app_stat = installation->app_stat;
  const auto mask = static_cast<mode_t>(rules.mode_mask & 07777);

  // One installation per folder at a time: the staging clean-up below would otherwise take
  // another installation's work.
  auto lock = take_install_lock(parent.get(), app_name, target.lock_file);
  if (!lock) return std::unexpected(lock.error());
  // Read under the lock: an installation that finished a moment ago counts.
  const std::optional<Version> installed =
      rules.newer_than ? installed_version(installation->app.get(), executable, rules.package_kind)
                       : std::nullopt;
  auto step = [&](InstallStep s) { return !hooks.after_step || hooks.after_step(s); };
  const std::string injected = "the installation failed";

  remove_stale_staging(parent.get(), app_name);
  std::string suffix = random_suffix();
  if (suffix.empty())
    return std::unexpected("could not create the staging folder: " + errno_text());
  const std::string staging_name = staging_prefix(app_name) + suffix;
  if (mkdirat(parent.get(), staging_name.c_str(), 0700) != 0)
    return std::unexpected("could not create the staging folder: " + errno_text());
  auto discard = [&](std::string message) -> std::expected<void, std::string> {
    remove_tree_at(parent.get(), staging_name);
    return std::unexpected(std::move(message));
  };
  auto staging = open_directory_at(parent.get(), staging_name);
  if (!staging) return discard("could not open the staging folder: " + staging.error());
  if (!step(InstallStep::staged)) return discard(injected);

  if (lseek(fd, 0, SEEK_SET) != 0)
    return discard("could not read the update package: " + errno_text());
  PackageReader reader{fd, rules.verifier};
  if (auto unpacked = unpack_archive(reader, staging->get(), mask); !unpacked)
    return discard(unpacked.error());
  if (rules.verifier) {
    if (auto verified = rules.verifier->finish(); !verified) return discard(verified.error());
  }
  if (fchmod(staging->get(), app_stat.st_mode & 0777 & ~mask) != 0)
    return discard("could not set the mode of the new application folder: " + errno_text());
  if (!step(InstallStep::unpacked)) return discard(injected);

  auto program = open_program(staging->get(), executable);
  if (!program) return discard("the update package does not contain " + target.executable.string());
  if (auto checked = check_program(program->get(), rules, installed); !checked)
    return discard(checked.error());
  if (!step(InstallStep::checked)) return discard(injected);

  // The swap. With an exchange, the application path always names a complete tree. Without
  // one, the old tree moves to a backup name first and comes back on any failure.
  auto exchange_in_parent = [&](const std::string& first, const std::string& second) {
    return platform::exchange_at(parent.get(), first.c_str(), second.c_str());
  };
  auto rename_in_parent = [&](const std::string& from, const std::string& to) {
    return platform::rename_exclusive_at(parent.get(), from.c_str(), to.c_str());
  };
  if (hooks.allow_exchange && exchange_in_parent(staging_name, app_name)) {
    if (!step(InstallStep::swapped)) {
      if (!exchange_in_parent(staging_name, app_name))
        return std::unexpected("the installation failed and the old application could not be restored: " +
                               errno_text());
      return discard(injected);
    }
  } else {
    const std::string backup = staging_name + ".old";
    if (!rename_in_parent(app_name, backup))
      return discard("could not move the old application aside: " + errno_text());
    bool moved = rename_in_parent(staging_name, app_name);
    std::string failure = moved ? injected : "could not move the new application in place: " + errno_text();
    if (!moved || !step(InstallStep::swapped)) {
      if (moved) rename_in_parent(app_name, staging_name);
      if (!rename_in_parent(backup, app_name))
        return std::unexpected("the installation failed and the old application could not be restored: " +
                               errno_text());
      return discard(failure);
    }
    if (!rename_in_parent(backup, staging_name)) remove_tree_at(parent.get(), backup);
  }
  // The new tree is in place: failing to remove the old one is not a failed installation.
  remove_tree_at(parent.get(), staging_name);
  step(InstallStep::cleaned);
  return {};
}

}  // namespace shell::updater
