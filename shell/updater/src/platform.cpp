#include "shell/updater/platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <shell/platform/fd.hpp>
#include <shell/platform/system.hpp>

namespace shell::updater {
namespace {

using platform::errno_text;
using platform::Fd;

constexpr std::size_t prefix_size = 23;  // "__VORNIX_BUNDLE_TYPE__="
constexpr std::size_t kind_size = 16;
constexpr std::size_t version_size = 64;
constexpr std::size_t record_size = prefix_size + kind_size + version_size;

// The one copy of the marker in the binary. Volatile so that reads go to the mapped bytes
// (which the packaging step may have patched) rather than to a folded constant; the search
// needle for files is copied from here at run time so that no second copy of the prefix
// exists for a scan to trip over.
[[gnu::used]] volatile const char package_marker[record_size + 1] = "__VORNIX_BUNDLE_TYPE__=";

std::string marker_prefix() {
  std::string prefix(prefix_size, '\0');
  for (std::size_t i = 0; i < prefix_size; ++i) prefix[i] = package_marker[i];
  return prefix;
}

constexpr std::array<std::string_view, 5> marked_kinds = {"deb", "rpm", "appimage", "msi", "nsis"};

bool nul_after(const char* slot, std::size_t used, std::size_t size) {
  return std::all_of(slot + used, slot + size, [](char c) { return c == '\0'; });
}

// A record's slots: a known kind or nothing, then a semantic version or nothing, each
// NUL-padded. Anything else is not a marker.
std::optional<PackageMarker> decode_record(const char* record) {
  const char* kind_slot = record + prefix_size;
  const char* version_slot = kind_slot + kind_size;
  std::string_view kind(kind_slot, strnlen(kind_slot, kind_size));
  std::string_view version(version_slot, strnlen(version_slot, version_size));
  if (!nul_after(kind_slot, kind.size(), kind_size) ||
      !nul_after(version_slot, version.size(), version_size))
    return std::nullopt;
  PackageMarker marker{"app", std::nullopt};
  if (!kind.empty()) {
    if (std::find(marked_kinds.begin(), marked_kinds.end(), kind) == marked_kinds.end())
      return std::nullopt;
    marker.kind = kind;
  }
  if (!version.empty()) {
    marker.version = Version::parse(version);
    if (!marker.version) return std::nullopt;
  }
  return marker;
}

// Calls `on_record(offset, record)` for every marker record in the file, in order. Reads in
// chunks, so an executable of any size costs one chunk of memory.
template <class F>
std::expected<void, std::string> scan_records(int fd, F&& on_record) {
  const std::string needle = marker_prefix();
  std::vector<char> buffer;
  std::vector<char> chunk(1 << 20);
  std::uint64_t base = 0;  // file offset of buffer[0]
  while (true) {
    ssize_t n = pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(base + buffer.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text("could not read the program"));
    buffer.insert(buffer.end(), chunk.data(), chunk.data() + n);
    std::size_t pos = 0;
    while (pos < buffer.size()) {
      auto* hit = static_cast<const char*>(
          memmem(buffer.data() + pos, buffer.size() - pos, needle.data(), needle.size()));
      if (hit == nullptr) break;
      auto at = static_cast<std::size_t>(hit - buffer.data());
      if (at + record_size > buffer.size()) break;  // completed by the next chunk
      if (auto marker = decode_record(hit)) on_record(base + at, *marker);
      pos = at + 1;
    }
    if (n == 0) return {};
    // Keep the tail that may begin a record; every record before it has been reported.
    std::size_t keep = std::min(buffer.size(), record_size - 1);
    std::size_t drop = buffer.size() - keep;
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(drop));
    base += drop;
  }
}

}  // namespace

std::string_view current_os() {
  return platform::current_os();
}

std::string_view current_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__i386__)
  return "x86";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__arm__)
  return "arm";
#else
#error "unsupported architecture"
#endif
}

std::string current_bundle_type() {
  char record[record_size];
  for (std::size_t i = 0; i < record_size; ++i) record[i] = package_marker[i];
  auto marker = decode_record(record);
  return marker ? marker->kind : "app";
}

std::expected<PackageMarker, std::string> read_package_marker(int fd) {
  std::optional<PackageMarker> found;
  auto scanned = scan_records(fd, [&](std::uint64_t, const PackageMarker& marker) {
    if (!found) found = marker;
  });
  if (!scanned) return std::unexpected(scanned.error());
  if (!found) return std::unexpected("the program carries no package marker");
  return *found;
}

std::expected<PackageMarker, std::string> read_package_marker(const std::filesystem::path& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno_text("could not open " + path.string()));
  auto marker = read_package_marker(fd.get());
  if (!marker) return std::unexpected(path.string() + ": " + marker.error());
  return marker;
}

bool is_package_kind(std::string_view kind) {
  return kind == "app" ||
         std::find(marked_kinds.begin(), marked_kinds.end(), kind) != marked_kinds.end();
}

std::expected<std::size_t, std::string> mark_package(const std::filesystem::path& path,
                                                     std::string_view kind,
                                                     std::string_view version) {
  if (!is_package_kind(kind))
    return std::unexpected("unknown package kind `" + std::string(kind) +
                           "` (expected app, deb, rpm, appimage, msi or nsis)");
  if (!Version::parse(version))
    return std::unexpected("`" + std::string(version) + "` is not a semantic version");
  if (version.size() > version_size)
    return std::unexpected("the version `" + std::string(version) + "` is longer than " +
                           std::to_string(version_size) + " bytes");
  Fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno_text("could not open " + path.string()));
  std::vector<std::uint64_t> offsets;
  auto scanned = scan_records(
      fd.get(), [&](std::uint64_t offset, const PackageMarker&) { offsets.push_back(offset); });
  if (!scanned) return std::unexpected(path.string() + ": " + scanned.error());
  if (offsets.empty()) return std::unexpected(path.string() + " carries no package marker");

  char slots[kind_size + version_size] = {};
  if (kind != "app") std::memcpy(slots, kind.data(), kind.size());
  std::memcpy(slots + kind_size, version.data(), version.size());
  for (std::uint64_t offset : offsets) {
    auto at = static_cast<off_t>(offset + prefix_size);
    if (pwrite(fd.get(), slots, sizeof slots, at) != static_cast<ssize_t>(sizeof slots))
      return std::unexpected(errno_text("could not write " + path.string()));
  }
  return offsets.size();
}

}  // namespace shell::updater
