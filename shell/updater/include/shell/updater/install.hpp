// Installing an update package on Linux: a gzip-compressed tar archive of the whole
// application folder, unpacked beside the folder on the same volume and swapped in so that
// the folder's path names a complete old or a complete new installation at every moment.
//
// Blocking file-system work: call off the main thread. Installations of one folder exclude each
// other through an flock on a lock file that only the installing user may open.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <shell/identity.hpp>

#include "shell/updater/version.hpp"

namespace shell::updater {

class Verifier;

// The steps of install_package_fd, in order; the hook runs after each.
enum class InstallStep : std::uint8_t {
  staged,    // an empty staging folder exists beside the application folder
  unpacked,  // the package is extracted into it
  checked,   // the staged tree holds the executable (of the required version and target)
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
  // The file whose lock keeps installations of this folder one at a time, in a folder of the
  // installing user that nobody else may enter (a per-user installation: its private runtime
  // folder). Empty: ".<folder>.lock" beside the application folder (a system-wide installation,
  // whose folder above belongs to root). Either way the file is made 0600 when missing and refused
  // unless it is a regular file of the installing user that nobody else may open, so no other
  // user can hold the lock.
  std::filesystem::path lock_file;
};

// What the new tree must satisfy before it takes the application's place.
struct InstallRules {
  // Fed the package's bytes exactly as the unpacker reads them (then the rest of the file);
  // the installation is refused before the swap unless its finish() succeeds. Not owned.
  Verifier* verifier = nullptr;
  // The program's package kind record, whose tags the markers below are found by.
  PackageKindRecord package_kind;
  // The version the new program must carry in its package marker (the release's version) ...
  const Version* version = nullptr;
  // ... and a version it must be newer than (the running one). Not owned. The program in the
  // application folder counts too when its marker carries a version: a second installation
  // without a restart must still be newer than the first.
  const Version* newer_than = nullptr;
  // The target key the new program's marker must carry ("linux-x86_64"); the program must also
  // be an executable of that key's system and architecture (check_executable_machine). Empty:
  // neither is checked.
  std::string_view target;
  // Permission bits cleared on every file and folder of the new tree (022 when root installs).
  unsigned mode_mask = 0;
  // The application folder and the folder above it must be owned by root and writable by
  // nobody else (the elevated helper's installation).
  bool root_owned = false;
};

// The checks install_package_fd makes of the installation before it reads the package: the
// folder holds the executable and, with `rules.root_owned`, it and the folder above belong to
// root and are writable by nobody else.
std::expected<void, std::string> check_installation(const InstallTarget& target,
                                                    const InstallRules& rules);

// True when this process may replace `target.app_dir` itself (its parent and the folder are
// writable); otherwise the installation needs administrator rights.
bool can_install_in_place(const InstallTarget& target);

// Replaces the application folder with the package read from `fd` (from its start), in this
// process. Works on descriptors throughout: the folder above the application is opened once and
// every later step (staging folder, unpacking, modes, the swap, clean-up) is relative to it,
// never following a link. Only directories, regular files, hard links to earlier regular files
// and symbolic links that resolve inside the tree are unpacked; absolute names, ".."
// components, device and special files, and names that pass through a link are refused.
// Set-id and sticky bits are dropped.
//
// Any failure leaves the old folder in place and removes the staging folder. The swap is one
// exchange of the two folders (platform::exchange_at), so a process killed part-way leaves the old
// or the new folder complete, plus at most a leftover staging folder that the next installation
// removes (only a real folder owned by the installing user). On a file system without the exchange,
// two renames are used instead and a kill between them leaves the old folder under the staging
// name.
std::expected<void, std::string> install_package_fd(int fd, const InstallTarget& target,
                                                    const InstallHooks& hooks = {},
                                                    const InstallRules& rules = {});

}  // namespace shell::updater
