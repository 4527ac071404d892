// This machine's part of a target key (operating system, architecture and package kind), and
// the package marker that the packaging step writes into the executable it ships.
//
// The marker is one record compiled into every executable that links this library:
//
//   "__VORNIX_BUNDLE_TYPE__="  kind slot (16 bytes)  version slot (64 bytes)
//
// Both slots are NUL-filled as built. The kind slot holds "deb", "rpm", "appimage", "msi" or
// "nsis", NUL-padded; an empty kind slot is the kind "app" (the tarball). The version slot holds
// the semantic version of the program, NUL-padded. A record whose slots hold anything else is
// not a marker and is neither read nor written.
//
// Any thread may call these; results are owned by the caller.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/updater/version.hpp"

namespace shell::updater {

std::string_view current_os();    // shell::platform::current_os(): "linux" or "darwin"
std::string_view current_arch();  // "x86_64", "x86", "aarch64" or "arm"

// The package kind this executable was marked with, or "app" when it was never marked.
std::string current_bundle_type();

struct PackageMarker {
  std::string kind;                // "app" when the kind slot is empty
  std::optional<Version> version;  // nullopt when the version slot is empty
};

// The marker of the executable open at `fd` (read with pread: the file offset is unchanged).
// An error when the file carries no marker record or cannot be read.
std::expected<PackageMarker, std::string> read_package_marker(int fd);
std::expected<PackageMarker, std::string> read_package_marker(const std::filesystem::path& path);

// The kinds mark_package takes: "app", "deb", "rpm", "appimage", "msi" and "nsis".
bool is_package_kind(std::string_view kind);

// Writes `kind` and `version` into every marker record of the executable at `path`, as the
// packaging step does for the executable it ships ("app" leaves the kind slot empty). Returns how
// many records were written; an unknown kind, a version that is not a semantic version or longer
// than the slot, and a file without a marker are errors that change nothing.
std::expected<std::size_t, std::string> mark_package(const std::filesystem::path& path,
                                                     std::string_view kind,
                                                     std::string_view version);

}  // namespace shell::updater
