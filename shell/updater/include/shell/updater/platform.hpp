// This machine's part of a target key (operating system, architecture and package kind), the
// package marker that the packaging step writes into the executable it ships, and the machine an
// executable is built for.
//
// The marker is one record that the program compiles into its executable (package_kind_bytes):
//
//   kind tag  kind slot (16)  version slot (64)  target tag  target slot (32)
//
// The two tags are the program's own texts (PackageKindRecord); every function that reads or
// writes markers takes the record whose tags it looks for.
//
// Every slot is NUL-filled as built. The kind slot holds "deb", "rpm", "appimage", "msi" or
// "nsis", NUL-padded; an empty kind slot is the kind "app" (the tarball). The version slot holds
// the semantic version of the program, the target slot the target key the package was built for
// (package_target: "linux-x86_64" for the tarball, "linux-x86_64-deb" for the .deb), each
// NUL-padded. A record whose slots hold anything else, or whose target names another kind than
// its kind slot, is not a marker and is neither read nor written. Records written before the
// target existed end after the version slot; they read as markers without a target.
//
// Any thread may call these; results are owned by the caller.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <shell/identity.hpp>

#include "shell/updater/version.hpp"

namespace shell::updater {

inline constexpr std::size_t package_kind_slot_size = 16;
inline constexpr std::size_t package_version_slot_size = 64;
inline constexpr std::size_t package_target_slot_size = 32;

// The bytes of a record as built: the tags, every slot NUL. `K` and `T` count the tags' NULs.
template <std::size_t K, std::size_t T>
struct PackageKindBytes {
  char bytes[(K - 1) + package_kind_slot_size + package_version_slot_size + (T - 1) +
             package_target_slot_size];

  PackageKindRecord record() const volatile { return {bytes, K - 1, T - 1}; }
};

// The record of tags `kind_tag` and `target_tag`, built at compile time so that the tags exist
// nowhere else in the executable. The program keeps it where the packaging step finds it, read
// through a volatile object so that reads go to the (possibly patched) mapped bytes:
//
//   [[gnu::used]] volatile const auto record = package_kind_bytes("__A__=", "__B__=");
//   ... record.record() ...
template <std::size_t K, std::size_t T>
consteval PackageKindBytes<K, T> package_kind_bytes(const char (&kind_tag)[K],
                                                    const char (&target_tag)[T]) {
  static_assert(K > 1 && T > 1, "a package kind record needs both tags");
  PackageKindBytes<K, T> out{};
  for (std::size_t i = 0; i + 1 < K; ++i) out.bytes[i] = kind_tag[i];
  constexpr std::size_t target_at = (K - 1) + package_kind_slot_size + package_version_slot_size;
  for (std::size_t i = 0; i + 1 < T; ++i) out.bytes[target_at + i] = target_tag[i];
  return out;
}

std::string_view current_os();    // shell::platform::current_os(): "linux" or "darwin"
std::string_view current_arch();  // "x86_64", "x86", "aarch64" or "arm"

// The package kind `record` (this executable's own) was marked with, or "app" when it was never
// marked or there is no record.
std::string current_package_kind(const PackageKindRecord& record);

// The target key a package of `kind` for `os` and `arch` is built for: "<os>-<arch>" for the
// kind "app" (the tarball, the macOS bundle), "<os>-<arch>-<kind>" for the others.
std::string package_target(std::string_view os, std::string_view arch, std::string_view kind);

struct TargetParts {
  std::string os;    // "linux", "darwin" or "windows"
  std::string arch;  // "x86", "x86_64", "arm" or "aarch64"
  std::string kind;  // "app" when the key names none
};

// The parts of a target key as package_target writes it; nullopt for anything else.
std::optional<TargetParts> parse_package_target(std::string_view target);

struct PackageMarker {
  std::string kind;                   // "app" when the kind slot is empty
  std::optional<Version> version;     // nullopt when the version slot is empty
  std::optional<std::string> target;  // nullopt when the target slot is empty or missing
};

// The marker of the executable open at `fd` (read with pread: the file offset is unchanged), a
// record with the tags of `record`. An error when the file carries no such record or cannot be
// read.
std::expected<PackageMarker, std::string> read_package_marker(const PackageKindRecord& record,
                                                              int fd);
std::expected<PackageMarker, std::string> read_package_marker(const PackageKindRecord& record,
                                                              const std::filesystem::path& path);

// The kinds mark_package takes: "app", "deb", "rpm", "appimage", "msi" and "nsis".
bool is_package_kind(std::string_view kind);

// Writes `kind`, `version` and `target` into every marker record (with the tags of `record`) of the
// executable at `path`, as
// the packaging step does for the executable it ships ("app" leaves the kind slot empty). Returns
// how many records were written; an unknown kind, a version that is not a semantic version or
// longer than its slot, a target that is not a target key of `kind`, and a file without a marker
// (or with one that has no target slot) are errors that change nothing.
std::expected<std::size_t, std::string> mark_package(const PackageKindRecord& record,
                                                     const std::filesystem::path& path,
                                                     std::string_view kind,
                                                     std::string_view version,
                                                     std::string_view target);

// Whether the executable open at `fd` runs on `os` and `arch` (target-key names), judged from its
// header alone (pread; the file offset is unchanged): an ELF file of that machine, class and byte
// order for "linux"; a Mach-O file, or a universal one with a slice, of that CPU for "darwin". The
// error says what the file is instead ("the update package's program is built for aarch64, not
// x86_64"), as the page sees it.
std::expected<void, std::string> check_executable_machine(int fd, std::string_view os,
                                                          std::string_view arch);

}  // namespace shell::updater
