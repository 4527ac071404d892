// Installing an update package on Linux: a gzip-compressed tar archive of the whole
// application folder, unpacked beside the folder on the same volume and swapped in so that
// the folder's path names a complete old or a complete new installation at every moment.
//
// Blocking file-system work: call off the main thread. Installations of one folder exclude each
// other through an flock on the folder above it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace shell::updater {

// Extracts the archive read from `fd` (from its start) into the existing directory `root`.
// Only directories, regular files, hard links to earlier entries and symbolic links that
// resolve inside `root` are accepted; absolute names, ".." components, device and special
// files, and names that pass through a link are refused, and nothing is written outside
// `root` even for a hostile archive. Permission bits are kept without set-id and sticky bits.
std::expected<void, std::string> unpack_archive(int fd, const std::filesystem::path& root);

// The steps of install_package_fd, in order; the hook runs after each.
enum class InstallStep : std::uint8_t {
  staged,    // an empty staging folder exists beside the application folder
  unpacked,  // the package is extracted into it
  checked,   // the staged tree holds the executable
  swapped,   // the staged tree is at the application path; the old tree is beside it
  cleaned,   // the old tree is removed
};

struct InstallHooks {
  // Test hook: called after each step; returning false fails the installation there, as a
  // real failure at that point would.
  std::function<bool(InstallStep)> after_step;
  // Test hook: false forces the two-rename swap used where the file system cannot exchange.
  bool allow_exchange = true;
};

struct InstallTarget {
  std::filesystem::path app_dir;     // absolute: the folder the application runs from
  std::filesystem::path executable;  // relative to app_dir; must exist before and after
};

// True when this process may replace `target.app_dir` itself (its parent and the folder are
// writable); otherwise the installation needs administrator rights.
bool can_install_in_place(const InstallTarget& target);

// Replaces the application folder with the package read from `fd`, in this process. Any
// failure leaves the old folder in place and removes the staging folder. The swap is one
// renameat2(RENAME_EXCHANGE), so a process killed part-way leaves the old or the new folder
// complete, plus at most a leftover staging folder that the next installation removes. On a
// file system without the exchange, two renames are used instead and a kill between them
// leaves the old folder under the staging name.
std::expected<void, std::string> install_package_fd(int fd, const InstallTarget& target,
                                                    const InstallHooks& hooks = {});

}  // namespace shell::updater
