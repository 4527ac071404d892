// Installing an update that arrives as a Debian package (package kind "deb"): dpkg installs it,
// so dpkg's database stays true. Runs as root (the update helper under pkexec).
//
// Blocking: spawns dpkg-deb and dpkg. Call off the main thread. Results are owned by the caller.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <shell/identity.hpp>

#include "shell/updater/version.hpp"

namespace shell::updater {

// The Debian form of a semantic version: a pre-release sorts before its release in dpkg's order
// too ("0.1.8-beta.1" becomes "0.1.8~beta.1"); build metadata is kept after a "+".
std::string debian_version(const Version& version);

// The Debian architecture of a target-key architecture ("x86_64" is "amd64"); empty for others.
std::string debian_architecture(std::string_view arch);

struct DebInstall {
  std::string package_name;  // the package the update must be
  Version version;           // the release's version, which the package must carry
  // The target key of this installation ("linux-x86_64-deb"): the package's Architecture must be
  // its Debian architecture, and `program` in the package must carry it in its marker and be an
  // executable of its system and architecture. Empty: none of this is checked.
  std::string target;
  // Where the package puts the program, absolute as installed.
  std::filesystem::path program;
  // The program's package kind record, whose tags the program's marker is found by.
  PackageKindRecord package_kind;
  // A folder only root may write; the private copy is made in a fresh folder inside it.
  std::filesystem::path work_parent = "/var/cache";
  std::filesystem::path dpkg = "/usr/bin/dpkg";
  std::filesystem::path dpkg_deb = "/usr/bin/dpkg-deb";
};

// Copies the package read from `fd` (from its start; the caller has verified its signature on
// these bytes) into a private folder, refuses it unless its control fields name
// `request.package_name` at `request.version` and its program is built for `request.target`
// (read from a copy of the package's files unpacked in the same folder), and installs that same
// copy with `dpkg -i`. The private folder is removed in every case. An error carries dpkg's last
// line of output.
std::expected<void, std::string> install_deb_fd(int fd, const DebInstall& request);

}  // namespace shell::updater
