/*
 * Finds, reads and writes the marker record inside a program, which holds its package kind,
 * version and target, and tells which machine an executable is built for. The tags that identify a
 * record come from the caller's PackageKindRecord: Layout turns them into offsets, scan_records
 * searches a file for them and decode_record validates the slots. Reading a marker takes the first
 * valid record, while marking rewrites all valid ones. Target keys such as linux-x86_64-deb are
 * built and parsed here, and their architecture words are what check_executable_machine compares
 * with ELF and Mach-O headers.
 */
#include "shell/updater/platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <shell/platform/fd.hpp>
#include <shell/platform/system.hpp>

namespace shell::updater {
namespace {

using platform::errno_text;
using platform::Fd;

constexpr std::size_t kind_size = package_kind_slot_size;
constexpr std::size_t version_size = package_version_slot_size;
constexpr std::size_t target_size = package_target_slot_size;

// Where the parts of a record are, for the tags of one PackageKindRecord. The tags are copied
// from the record at run time, so no second copy of them exists for a scan to trip over.
struct Layout {
  std::string prefix;                 // the kind tag
  std::string tag;                    // the target tag
  std::size_t short_record_size = 0;  // a record written before the target slot existed ends here
  // The whole record is, in order, the kind tag, kind slot, version slot, target tag and target
  // slot.
  std::size_t record_size = 0;

  explicit Layout(const PackageKindRecord& record) {
    // Missing bytes or tags leave the layout empty. scan_records then finds nothing and
    // current_package_kind answers "app".
    if (record.bytes == nullptr || record.kind_tag_size == 0 || record.target_tag_size == 0) return;
    prefix.resize(record.kind_tag_size);
    for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = record.bytes[i];
    // Needed before the tag is copied: the target tag begins where a short record ends.
    short_record_size = prefix.size() + kind_size + version_size;
    tag.resize(record.target_tag_size);
    for (std::size_t i = 0; i < tag.size(); ++i) tag[i] = record.bytes[short_record_size + i];
    record_size = short_record_size + tag.size() + target_size;
  }

  bool empty() const { return prefix.empty(); }
};

// "app" is missing on purpose of the format: a plain application is recorded as an empty kind
// slot, and its target key has no suffix.
constexpr std::array<std::string_view, 5> marked_kinds = {"deb", "rpm", "appimage", "msi", "nsis"};
constexpr std::array<std::string_view, 3> target_systems = {"linux", "darwin", "windows"};
// Longest first: "x86_64" before "x86".
constexpr std::array<std::string_view, 4> target_arches = {"x86_64", "aarch64", "x86", "arm"};

// With `used` equal to `size` the range is empty and the answer true, so text that fills its slot
// to the last byte needs no terminator.
bool nul_after(const char* slot, std::size_t used, std::size_t size) {
  return std::all_of(slot + used, slot + size, [](char c) { return c == '\0'; });
}

// The text of a NUL-padded slot; nullopt when anything but NULs follows it.
std::optional<std::string_view> slot_text(const char* slot, std::size_t size) {
  // strnlen stops at the slot's end, which matters for a slot without a NUL.
  std::string_view text(slot, strnlen(slot, size));
  if (!nul_after(slot, text.size(), size)) return std::nullopt;
  return text;
}

struct Record {
  PackageMarker marker;
  bool has_target_slot = false;
};

// A record's slots: a known kind or nothing, a semantic version or nothing, and, when the record
// has one, a target key of that kind or nothing, each NUL-padded. Anything else is not a marker.
// `available` is how many bytes of the record the file holds (at least short_record_size).
std::optional<Record> decode_record(const Layout& layout, const char* record,
                                    std::size_t available) {
  // The caller has already matched the kind tag and guarantees short_record_size readable bytes,
  // so the first two slots can be read unchecked.
  const std::size_t prefix_size = layout.prefix.size();
  auto kind = slot_text(record + prefix_size, kind_size);
  auto version = slot_text(record + prefix_size + kind_size, version_size);
  if (!kind || !version) return std::nullopt;
  // Empty slots keep these defaults: an "app" with neither version nor target.
  Record out{PackageMarker{"app", std::nullopt, std::nullopt}, false};
  if (!kind->empty()) {
    if (std::find(marked_kinds.begin(), marked_kinds.end(), *kind) == marked_kinds.end())
      return std::nullopt;
    out.marker.kind = *kind;
  }
  if (!version->empty()) {
    out.marker.version = Version::parse(*version);
    if (!out.marker.version) return std::nullopt;
  }
  // Too few bytes, or another text where the target tag belongs, means a short record: it is valid
  // but reported without a target slot. The length test must come first, since it keeps memcmp
  // inside the available bytes.
  if (available < layout.record_size ||
      std::memcmp(record + layout.short_record_size, layout.tag.data(), layout.tag.size()) != 0)
    return out;
  out.has_target_slot = true;
  auto target = slot_text(record + layout.short_record_size + layout.tag.size(), target_size);
  if (!target) return std::nullopt;
  if (!target->empty()) {
    auto parts = parse_package_target(*target);
    // The kind inside the target must agree with the kind slot. A record with an empty kind slot
    // and the target linux-x86_64-deb is refused, because "deb" differs from "app".
    if (!parts || parts->kind != out.marker.kind) return std::nullopt;
    out.marker.target = std::string(*target);
  }
  return out;
}

// Calls `on_record(offset, record)` for every marker record in the file, in order. Reads in
// chunks, so an executable of any size costs one chunk of memory. Without tags there is nothing
// to find.
template <class F>
std::expected<void, std::string> scan_records(const Layout& layout, int fd, F&& on_record) {
  if (layout.empty()) return {};
  const std::string& needle = layout.prefix;
  const std::size_t record_size = layout.record_size;
  const std::size_t short_record_size = layout.short_record_size;
  std::vector<char> buffer;
  std::vector<char> chunk(1 << 20);
  std::uint64_t base = 0;  // file offset of buffer[0]
  while (true) {
    // The offset is that of the first byte not yet in the buffer. pread leaves the descriptor's
    // own position alone, so callers need not rewind.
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
      const std::size_t available = buffer.size() - at;
      // A candidate cut off by the chunk's end waits for more data. At end of file (n == 0) it is
      // judged with what there is, so a short record at the very end still counts.
      if (available < record_size && n > 0) break;  // completed by the next chunk
      if (available >= short_record_size) {
        if (auto record = decode_record(layout, hit, available)) on_record(base + at, *record);
      }
      // Moves on by one byte, not by a record, so a real record that begins inside a rejected
      // candidate is still found.
      pos = at + 1;
    }
    if (n == 0) return {};
    // Keep the tail that may begin a record; every record before it has been reported.
    std::size_t keep = std::min(buffer.size(), record_size - 1);
    // With a record size of 100, the last 99 bytes stay. A record starting earlier had its full
    // 100 bytes and was reported; one starting in the tail did not and was left waiting. So none
    // is missed and none is reported twice.
    std::size_t drop = buffer.size() - keep;
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(drop));
    base += drop;
  }
}

// ---- Executable headers

std::uint32_t load_u32(const unsigned char* p, bool big_endian) {
  // Each byte is widened to 32 bits before the shift, because shifting a promoted int by 24 could
  // reach its sign bit. The bytes 01 02 03 04 give 0x01020304 as big-endian and 0x04030201 as
  // little-endian.
  return big_endian ? (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                          (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]}
                    : (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) |
                          (std::uint32_t{p[1]} << 8) | std::uint32_t{p[0]};
}

std::uint16_t load_u16(const unsigned char* p, bool big_endian) {
  return static_cast<std::uint16_t>(big_endian ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0]);
}

std::string hex(std::uint32_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Digits are added from the lowest up, each in front of the last: 18 gives "2", then "12". The
  // do-while form makes zero come out as "0x0" rather than a bare "0x".
  do {
    out.insert(out.begin(), digits[value & 15]);
    value >>= 4;
  } while (value != 0);
  return "0x" + out;
}

// Reads up to `size` bytes at `offset`; how many were read, or -1.
ssize_t read_at(int fd, void* out, std::size_t size, off_t offset) {
  while (true) {
    ssize_t n = pread(fd, out, size, offset);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// The machine of an ELF file in target-key words, or a description of one that has none.
std::optional<std::string> elf_machine(int fd) {
  // Twenty bytes reach just past the machine field, which takes bytes 18 and 19 in both the 32-bit
  // and the 64-bit header.
  unsigned char header[20] = {};
  if (read_at(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header, "\x7f" "ELF", 4) != 0)
    return std::nullopt;
  const int elf_class = header[4];  // 1: 32-bit, 2: 64-bit
  const int data = header[5];       // 1: little-endian, 2: big-endian
  const std::uint16_t machine = load_u16(header + 18, data == 2);
  // A target word needs the matching class as well as the machine number. Machine 62 in a 32-bit
  // file becomes "ELF machine 62 (32-bit)", which equals no architecture word and so fails the
  // later comparison while still reading well in its message.
  if (data == 1) {
    if (elf_class == 2 && machine == 62) return "x86_64";
    if (elf_class == 2 && machine == 183) return "aarch64";
    if (elf_class == 1 && machine == 3) return "x86";
    if (elf_class == 1 && machine == 40) return "arm";
  }
  return "ELF machine " + std::to_string(machine) + (elf_class == 2 ? " (64-bit" : " (32-bit") +
         (data == 2 ? ", big-endian)" : ")");
}

std::string mach_cpu(std::uint32_t cpu) {
  // The 64-bit values are the 32-bit ones with 0x01000000 added, as 7 and 0x01000007 show. An
  // unknown CPU becomes a description that matches no architecture word.
  switch (cpu) {
    case 0x01000007: return "x86_64";
    case 0x0100000c: return "aarch64";
    case 7: return "x86";
    case 12: return "arm";
    default: return "Mach-O CPU " + hex(cpu);
  }
}

// The CPUs of a Mach-O file, thin or universal; nullopt when it is neither.
std::optional<std::vector<std::string>> mach_o_cpus(int fd) {
  unsigned char header[8] = {};
  if (read_at(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
    return std::nullopt;
  // The magic also reveals the byte order. Read as little-endian, it matches directly in a
  // little-endian file and appears reversed in a big-endian one, and the CPU field after it is
  // read accordingly.
  const std::uint32_t magic = load_u32(header, false);
  if (magic == 0xfeedfacf || magic == 0xfeedface) return std::vector{mach_cpu(load_u32(header + 4, false))};
  if (magic == 0xcffaedfe || magic == 0xcefaedfe) return std::vector{mach_cpu(load_u32(header + 4, true))};
  // The header and table of a universal file are big-endian whatever CPUs its slices are for.
  const std::uint32_t fat = load_u32(header, true);
  if (fat != 0xcafebabe && fat != 0xcafebabf) return std::nullopt;
  const std::uint32_t count = load_u32(header + 4, true);
  // Java class files share the magic; their next word is a version far above any slice count.
  if (count == 0 || count > 64) return std::nullopt;
  // The second magic marks the variant with 64-bit offsets, whose entries are 32 bytes instead of
  // 20. Both begin with the CPU type, the only field used. With at most 64 entries the table stays
  // within 2048 bytes.
  const std::size_t entry_size = fat == 0xcafebabe ? 20 : 32;
  std::vector<unsigned char> table(count * entry_size);
  // The table follows the magic and the count, hence offset 8. A file too short for the count it
  // states is not taken for a Mach-O file.
  if (read_at(fd, table.data(), table.size(), 8) != static_cast<ssize_t>(table.size()))
    return std::nullopt;
  std::vector<std::string> cpus;
  for (std::uint32_t i = 0; i < count; ++i) cpus.push_back(mach_cpu(load_u32(&table[i * entry_size], true)));
  return cpus;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

}  // namespace

std::string_view current_os() {
  return platform::current_os();
}

// Settled when the program is compiled: a 32-bit x86 build answers "x86" even on a 64-bit system.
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

// Reads the record in the running program's memory rather than its file. The copy always has the
// full record size, and a record that does not decode counts as "app".
std::string current_package_kind(const PackageKindRecord& record) {
  const Layout layout(record);
  if (layout.empty()) return "app";
  std::string bytes(layout.record_size, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = record.bytes[i];
  auto decoded = decode_record(layout, bytes.data(), bytes.size());
  return decoded ? decoded->marker.kind : "app";
}

std::string package_target(std::string_view os, std::string_view arch, std::string_view kind) {
  std::string target = std::string(os) + "-" + std::string(arch);
  // linux, x86_64 and deb give "linux-x86_64-deb", while the kind "app" gives just "linux-x86_64".
  // parse_package_target reverses this.
  if (kind != "app") target += "-" + std::string(kind);
  return target;
}

std::optional<TargetParts> parse_package_target(std::string_view target) {
  for (std::string_view os : target_systems) {
    // The one-character substr is empty when nothing follows the system name, so a bare "linux"
    // fails here without reading past its end.
    if (!target.starts_with(os) || target.substr(os.size(), 1) != "-") continue;
    std::string_view rest = target.substr(os.size() + 1);
    for (std::string_view arch : target_arches) {
      if (!rest.starts_with(arch)) continue;
      std::string_view tail = rest.substr(arch.size());
      if (tail.empty()) return TargetParts{std::string(os), std::string(arch), "app"};
      // Rejects a match on only the start of a longer word. In "linux-armv7", "arm" matches but
      // leaves "v7", so the key has no valid reading.
      if (tail.front() != '-') continue;
      std::string_view kind = tail.substr(1);
      // A spelled-out "-app" suffix is not accepted, as "app" is not among the marked kinds; a
      // plain application has one spelling only.
      if (std::find(marked_kinds.begin(), marked_kinds.end(), kind) != marked_kinds.end())
        return TargetParts{std::string(os), std::string(arch), std::string(kind)};
    }
  }
  return std::nullopt;
}

std::expected<PackageMarker, std::string> read_package_marker(const PackageKindRecord& kind_record,
                                                              int fd) {
  std::optional<PackageMarker> found;
  // The first valid record wins, but the scan has no early stop. A read error further on therefore
  // fails the call even after a marker was found.
  auto scanned = scan_records(Layout(kind_record), fd, [&](std::uint64_t, const Record& record) {
    if (!found) found = record.marker;
  });
  if (!scanned) return std::unexpected(scanned.error());
  if (!found) return std::unexpected("the program carries no package marker");
  return *found;
}

std::expected<PackageMarker, std::string> read_package_marker(const PackageKindRecord& kind_record,
                                                              const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs this process starts.
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno_text("could not open " + path.string()));
  auto marker = read_package_marker(kind_record, fd.get());
  if (!marker) return std::unexpected(path.string() + ": " + marker.error());
  return marker;
}

bool is_package_kind(std::string_view kind) {
  return kind == "app" ||
         std::find(marked_kinds.begin(), marked_kinds.end(), kind) != marked_kinds.end();
}

// Works in three stages: check the arguments, scan the whole file, then write. A refusal in the
// first two leaves the file unchanged. Returns how many records were rewritten.
std::expected<std::size_t, std::string> mark_package(const PackageKindRecord& kind_record,
                                                     const std::filesystem::path& path,
                                                     std::string_view kind,
                                                     std::string_view version,
                                                     std::string_view target) {
  if (!is_package_kind(kind))
    return std::unexpected("unknown package kind `" + std::string(kind) +
                           "` (expected app, deb, rpm, appimage, msi or nsis)");
  if (!Version::parse(version))
    return std::unexpected("`" + std::string(version) + "` is not a semantic version");
  // A version of exactly the slot's size fits, because slot_text needs no terminating NUL.
  if (version.size() > version_size)
    return std::unexpected("the version `" + std::string(version) + "` is longer than " +
                           std::to_string(version_size) + " bytes");
  auto parts = parse_package_target(target);
  if (!parts)
    return std::unexpected("`" + std::string(target) +
                           "` is not a target key (such as linux-x86_64 or linux-x86_64-deb)");
  // decode_record refuses a record whose target and kind disagree, so such a pair must not be
  // written. For the kind deb and the target linux-x86_64, the message suggests linux-x86_64-deb.
  if (parts->kind != kind)
    return std::unexpected("the target `" + std::string(target) + "` is not one of the kind `" +
                           std::string(kind) + "` (that would be `" +
                           package_target(parts->os, parts->arch, kind) + "`)");
  const Layout layout(kind_record);
  Fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno_text("could not open " + path.string()));
  std::vector<std::uint64_t> offsets;
  bool every_record_has_a_target_slot = true;
  // Only collects offsets. Writing waits until it is known that each record found has a target
  // slot.
  auto scanned = scan_records(layout, fd.get(), [&](std::uint64_t offset, const Record& record) {
    offsets.push_back(offset);
    every_record_has_a_target_slot = every_record_has_a_target_slot && record.has_target_slot;
  });
  if (!scanned) return std::unexpected(path.string() + ": " + scanned.error());
  if (offsets.empty()) return std::unexpected(path.string() + " carries no package marker");
  if (!every_record_has_a_target_slot)
    return std::unexpected(path.string() + " carries a package marker without a target slot");

  // The slots start zeroed and are written at full size, so a shorter value leaves nothing of a
  // longer previous one behind; slot_text would reject such remains. The kind "app" is stored as
  // an empty slot, the only form decode_record accepts for it.
  char slots[kind_size + version_size] = {};
  if (kind != "app") std::memcpy(slots, kind.data(), kind.size());
  std::memcpy(slots + kind_size, version.data(), version.size());
  char target_slot[target_size] = {};
  std::memcpy(target_slot, target.data(), target.size());
  for (std::uint64_t offset : offsets) {
    // The kind and version slots are adjacent and go out in one write. The target slot needs its
    // own, since the target tag lies between and must stay intact.
    auto at = static_cast<off_t>(offset + layout.prefix.size());
    auto target_at = static_cast<off_t>(offset + layout.short_record_size + layout.tag.size());
    if (pwrite(fd.get(), slots, sizeof slots, at) != static_cast<ssize_t>(sizeof slots) ||
        pwrite(fd.get(), target_slot, sizeof target_slot, target_at) !=
            static_cast<ssize_t>(sizeof target_slot))
      return std::unexpected(errno_text("could not write " + path.string()));
  }
  return offsets.size();
}

std::expected<void, std::string> check_executable_machine(int fd, std::string_view os,
                                                          std::string_view arch) {
  const std::string wanted(arch);
  if (os == "linux") {
    auto machine = elf_machine(fd);
    if (!machine) return std::unexpected("the update package's program is not an ELF executable");
    // Whatever is not the wanted word, including the description of an unknown machine, is a
    // mismatch and goes into the message as it is.
    if (*machine != wanted)
      return std::unexpected("the update package's program is built for " + *machine + ", not " +
                             wanted);
    return {};
  }
  if (os == "darwin") {
    auto cpus = mach_o_cpus(fd);
    if (!cpus) return std::unexpected("the update package's program is not a Mach-O executable");
    // One matching slice is enough, so a universal program passes for each of its CPUs. A mismatch
    // lists them all, such as "x86_64, aarch64".
    if (std::find(cpus->begin(), cpus->end(), wanted) == cpus->end())
      return std::unexpected("the update package's program is built for " + joined(*cpus) +
                             ", not " + wanted);
    return {};
  }
  // Systems other than linux and darwin are refused rather than passed unchecked. That includes
  // windows, although parse_package_target accepts it.
  return std::unexpected("cannot tell whether a program runs on " + std::string(os));
}

}  // namespace shell::updater
