#include "shell/updater/platform.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

namespace shell::updater {
namespace {

constexpr std::size_t prefix_size = 23;  // "__VORNIX_BUNDLE_TYPE__="
constexpr std::size_t slot_size = 16;

// The one copy of the marker in the binary. Volatile so that reads go to the mapped bytes
// (which the packaging step may have patched) rather than to a folded constant; the search
// needle for files is copied from here at run time so that no second copy of the prefix
// exists for a scan to trip over.
[[gnu::used]] volatile const char bundle_type_marker[prefix_size + slot_size + 1] = "__VORNIX_BUNDLE_TYPE__=";

std::string marker_prefix() {
  std::string prefix(prefix_size, '\0');
  for (std::size_t i = 0; i < prefix_size; ++i) prefix[i] = bundle_type_marker[i];
  return prefix;
}

constexpr std::array<std::string_view, 5> marked_kinds = {"deb", "rpm", "appimage", "msi", "nsis"};

// A slot holds a known kind followed by NULs; anything else reads as unmarked.
std::optional<std::string> kind_in_slot(const char* slot) {
  std::string_view text(slot, strnlen(slot, slot_size));
  if (std::find(marked_kinds.begin(), marked_kinds.end(), text) == marked_kinds.end()) return std::nullopt;
  for (std::size_t i = text.size(); i < slot_size; ++i)
    if (slot[i] != '\0') return std::nullopt;
  return std::string(text);
}

std::expected<std::vector<char>, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::unexpected("could not open " + path.string());
  std::vector<char> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
    return std::unexpected("could not read " + path.string());
  return bytes;
}

bool all_nul(const char* slot) {
  return std::all_of(slot, slot + slot_size, [](char c) { return c == '\0'; });
}

std::vector<std::size_t> slot_offsets(const std::vector<char>& bytes) {
  std::string prefix = marker_prefix();
  std::vector<std::size_t> offsets;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto* hit = static_cast<const char*>(memmem(bytes.data() + pos, bytes.size() - pos, prefix.data(), prefix.size()));
    if (!hit) break;
    auto slot = static_cast<std::size_t>(hit - bytes.data()) + prefix_size;
    // Only a slot that is empty or holds a kind is ours; other bytes are left alone.
    if (slot + slot_size <= bytes.size() && (kind_in_slot(bytes.data() + slot) || all_nul(bytes.data() + slot)))
      offsets.push_back(slot);
    pos = slot;
  }
  return offsets;
}

}  // namespace

std::string_view current_os() { return "linux"; }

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
  char slot[slot_size];
  for (std::size_t i = 0; i < slot_size; ++i) slot[i] = bundle_type_marker[prefix_size + i];
  return kind_in_slot(slot).value_or("app");
}

std::expected<std::string, std::string> bundle_type_of_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  for (std::size_t offset : slot_offsets(*bytes))
    if (auto kind = kind_in_slot(bytes->data() + offset)) return *kind;
  return std::string("app");
}

std::expected<std::size_t, std::string> mark_bundle_type(const std::filesystem::path& path, std::string_view kind) {
  if (std::find(marked_kinds.begin(), marked_kinds.end(), kind) == marked_kinds.end())
    return std::unexpected("unknown package kind " + std::string(kind));
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto offsets = slot_offsets(*bytes);
  if (offsets.empty()) return std::unexpected(path.string() + " has no package-kind marker");
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  for (std::size_t offset : offsets) {
    char slot[slot_size] = {};
    std::memcpy(slot, kind.data(), kind.size());
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(slot, slot_size);
  }
  if (!out.flush()) return std::unexpected("could not write " + path.string());
  return offsets.size();
}

}  // namespace shell::updater
