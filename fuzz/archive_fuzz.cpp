// libFuzzer target for the update package's entry checks: every input is installed over a small
// application folder in a scratch folder, as the updater does, and the result is inspected.
//
// The first byte chooses the form of the rest:
//   even  a list of entries, one a line, written into a tar archive here so the fuzzer reaches
//         the entry checks rather than the tar header's checksum. A line is a type byte
//         (f file, d folder, l symbolic link, h hard link, c device, p FIFO), a mode byte (bit 0
//         executable, 1 set-user-id, 2 set-group-id, 3 sticky, 4 group/other writable), the
//         name, then optionally a tab and the link target or the file's contents;
//   odd   the package's bytes as they are (tar or gzip-compressed tar).
// Invariants: nothing outside the application folder changes (the folders around it hold just
// what they held, a file beside it keeps its one name and its contents); a refused package
// leaves the old application exactly; an installed one holds only folders, files and links that
// resolve inside it, without set-id or sticky bits.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "check.hpp"
#include "shell/updater/install.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOldProgram = "old program";
constexpr std::string_view kCanary = "beside the application";

// A tar archive of the entry list (see above), in memory.
std::string tar_of(std::string_view spec) {
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            &archive_write_free);
  archive_write_set_format_pax_restricted(a.get());
  archive_write_set_bytes_in_last_block(a.get(), 1);
  archive_write_open(
      a.get(), &out, nullptr,
      [](archive*, void* sink, const void* buffer, std::size_t length) -> la_ssize_t {
        static_cast<std::string*>(sink)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  while (!spec.empty()) {
    const auto end = spec.find('\n');
    std::string_view line = spec.substr(0, end);
    spec = end == std::string_view::npos ? std::string_view() : spec.substr(end + 1);
    if (line.size() < 2) continue;
    const char type = line[0];
    const auto bits = static_cast<unsigned char>(line[1]);
    line.remove_prefix(2);
    const auto tab = line.find('\t');
    const std::string name(line.substr(0, tab));
    const std::string extra(tab == std::string_view::npos ? std::string_view()
                                                          : line.substr(tab + 1));
    mode_t perm = 0644;
    if (bits & 1) perm |= 0111;
    if (bits & 2) perm |= 04000;
    if (bits & 4) perm |= 02000;
    if (bits & 8) perm |= 01000;
    if (bits & 16) perm |= 0022;

    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        &archive_entry_free);
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_perm(entry.get(), perm);
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    bool contents = false;
    switch (type) {
      case 'd':
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), extra.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), extra.c_str());
        break;
      case 'c':
        archive_entry_set_filetype(entry.get(), AE_IFCHR);
        archive_entry_set_rdev(entry.get(), makedev(1, 3));
        break;
      case 'p':
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
      default:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(extra.size()));
        contents = true;
        break;
    }
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) continue;
    if (contents && !extra.empty()) archive_write_data(a.get(), extra.data(), extra.size());
  }
  archive_write_close(a.get());
  return out;
}

std::string contents_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename());
  return names;
}

bool inside(const fs::path& path, const fs::path& root) {
  const auto rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// The scratch folders: <scratch>/outer/{canary, parent/app/bin/app}.
struct Scratch {
  fs::path outer, parent, app, canary;
};

Scratch prepare(const fs::path& scratch) {
  Scratch s{scratch / "outer", scratch / "outer/parent", scratch / "outer/parent/app",
            scratch / "outer/canary"};
  fs::create_directories(s.app / "bin");
  std::ofstream(s.canary, std::ios::binary) << kCanary;
  std::ofstream(s.app / "bin/app", std::ios::binary) << kOldProgram;
  fs::permissions(s.app / "bin/app", fs::perms(0755));
  return s;
}

// A scratch folder of its own for each input, removed afterwards (left in place when an
// invariant breaks, to be looked at).
struct ScratchFolder {
  fs::path path;
  ScratchFolder() {
    std::string dir = (fs::temp_directory_path() / "archive_fuzz.XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    path = dir;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string package =
      data[0] % 2 == 0 ? tar_of(input.substr(1)) : std::string(input.substr(1));

  const ScratchFolder scratch;
  const Scratch s = prepare(scratch.path);
  const int fd = memfd_create("package", MFD_CLOEXEC);
  if (fd < 0 || write(fd, package.data(), package.size()) != static_cast<ssize_t>(package.size()))
    std::abort();
  const auto installed = shell::updater::install_package_fd(fd, {s.app, "bin/app"}, {}, {});
  close(fd);

  fuzz::check(names_in(s.outer) == std::set<std::string>{"canary", "parent"},
              "the folder around the installation keeps its entries", input);
  // Beside the application: at most the installation's lock file, a private file of its own.
  std::set<std::string> beside = names_in(s.parent);
  if (beside.erase(".app.lock") == 1) {
    struct stat lock {};
    fuzz::check(lstat((s.parent / ".app.lock").c_str(), &lock) == 0 && S_ISREG(lock.st_mode) &&
                    (lock.st_mode & 077) == 0,
                "the lock file is a file only its user may open", input);
  }
  fuzz::check(beside == std::set<std::string>{"app"},
              "no staging or backup folder is left beside the application", input);
  struct stat canary {};
  fuzz::check(lstat(s.canary.c_str(), &canary) == 0 && S_ISREG(canary.st_mode) &&
                  canary.st_nlink == 1 && contents_of(s.canary) == kCanary,
              "a file beside the application keeps its one name and contents", input);

  if (!installed) {
    fuzz::check(!installed.error().empty(), "a refused package says why", input);
    fuzz::check(names_in(s.app) == std::set<std::string>{"bin"} &&
                    names_in(s.app / "bin") == std::set<std::string>{"app"} &&
                    contents_of(s.app / "bin/app") == kOldProgram,
                "a refused package leaves the old application", input);
    return 0;
  }
  const fs::path root = fs::canonical(s.app);
  for (auto it = fs::recursive_directory_iterator(s.app); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    fuzz::check(lstat(it->path().c_str(), &st) == 0, "an installed entry can be read", input);
    fuzz::check(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode),
                "an installed entry is a folder, a file or a link", input);
    if (S_ISLNK(st.st_mode)) {
      // A loop of links inside the tree resolves nowhere, which is harmless.
      std::error_code loop;
      const fs::path resolved =
          fs::weakly_canonical(it->path().parent_path() / fs::read_symlink(it->path()), loop);
      fuzz::check(loop || inside(resolved, root) || resolved == root,
                  "an installed link resolves inside the application", input);
    } else {
      fuzz::check((st.st_mode & 07000) == 0, "an installed entry has no set-id or sticky bit",
                  input);
    }
  }
  return 0;
}
