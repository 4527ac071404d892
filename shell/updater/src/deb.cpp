/*
 * Installs a Debian package, given as an open descriptor, with dpkg after checking it against the
 * caller's request. install_deb_fd first copies the package into a private folder and works from
 * that copy from then on, so the fields it checks, the program it unpacks and the file dpkg
 * installs come from the same bytes. dpkg-deb supplies the name, version and architecture; when a
 * target is given, the program inside is unpacked and checked as well. dpkg runs last, the first
 * mismatch ends the work with an error, and the folder's destructor removes the copy however the
 * function returns.
 */
#include "shell/updater/deb.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <shell/platform/fd.hpp>
#include <shell/platform/process.hpp>

#include "shell/updater/platform.hpp"

namespace shell::updater {
namespace fs = std::filesystem;
namespace {

using platform::errno_text;

// Runs `argv` with a fixed environment, standard input from /dev/null and its output captured.
std::expected<platform::ProgramRun, std::string> run(const std::vector<std::string>& argv) {
  // LC_ALL=C keeps the tools' messages untranslated, the fixed PATH is where dpkg finds the
  // programs it calls, and the noninteractive frontend keeps debconf from asking questions that
  // nobody could answer on /dev/null.
  auto done = platform::run_program(argv, {.environment = std::vector<std::string>{
                                               "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                               "DEBIAN_FRONTEND=noninteractive", "LC_ALL=C"}});
  // An error here means the program did not run. A nonzero exit status is not an error at this
  // level, so callers must look at `status` themselves.
  if (!done)
    return std::unexpected("could not run " + argv[0] + ": " + std::strerror(done.error().error));
  return *std::move(done);
}

// The value of `name` in dpkg-deb's "Name: value" lines.
std::optional<std::string> field(const std::string& text, std::string_view name) {
  // The ": " in the prefix makes the whole name match. In "Package: app\nVersion: 1.2.0\n", asking
  // for "Version" skips the first line, moves `at` from 0 to 13 and returns "1.2.0".
  std::string prefix = std::string(name) + ": ";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    at = end + 1;
  }
  return std::nullopt;
}

// Rewinds `from` first, because earlier reads may have left its offset anywhere; the source must
// therefore be seekable. Success includes the fsync, so a write error that shows up late still
// counts as a failed copy.
bool copy_all(int from, int to) {
  if (lseek(from, 0, SEEK_SET) != 0) return false;
  std::vector<char> buffer(1 << 16);
  while (true) {
    const ssize_t n = platform::read_some(from, buffer.data(), buffer.size());
    if (n < 0) return false;
    if (n == 0) return fsync(to) == 0;
    if (!platform::write_all(to, buffer.data(), static_cast<std::size_t>(n))) return false;
  }
}

// A fresh folder only its owner may enter (".<package>-update-XXXXXX"), removed with its
// contents when this ends.
class PrivateFolder {
public:
  static std::expected<PrivateFolder, std::string> make(const fs::path& parent,
                                                        const std::string& package) {
    std::string pattern = (parent / ("." + package + "-update-XXXXXX")).string();
    // mkdtemp writes the chosen name over the X's, so afterwards `pattern` holds the real path.
    if (mkdtemp(pattern.data()) == nullptr)
      return std::unexpected("could not make a private folder for the update package: " +
                             errno_text());
    return PrivateFolder(pattern);
  }
  // The source's path is cleared so that its destructor does nothing; otherwise the temporary
  // moved into the result of make() could delete the folder while it is in use.
  PrivateFolder(PrivateFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    if (path_.empty()) return;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

private:
  explicit PrivateFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The program at `relative` under the folder `root`, never through a link: a regular file.
std::expected<platform::Fd, std::string> open_inside(const fs::path& root, const fs::path& relative) {
  platform::Fd current(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return std::unexpected(errno_text());
  // The path is opened one component at a time because O_NOFOLLOW guards just the last component
  // of a path. For "opt/app/run", "opt" and "app" must open as real folders and "run" is then
  // opened without O_DIRECTORY, so a link at any step fails.
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    if (part == "/" || part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected("a path outside the package");
    parts.push_back(part.string());
  }
  if (parts.empty()) return std::unexpected("no program path");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    platform::Fd next(openat(current.get(), parts[i].c_str(),
                             O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY)));
    if (!next) return std::unexpected(errno_text());
    current = std::move(next);
  }
  struct stat st {};
  // Checked on the open descriptor, so the answer holds for the very file the caller goes on to
  // read.
  if (fstat(current.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected("not a file");
  return current;
}

// The package's program, unpacked from the private copy `deb` into `folder`, against the
// installation's target.
std::expected<void, std::string> check_program(const fs::path& deb, const fs::path& folder,
                                               const DebInstall& request) {
  const fs::path tree = folder / "tree";
  auto extracted = run({request.dpkg_deb.string(), "--extract", deb.string(), tree.string()});
  if (!extracted) return std::unexpected(extracted.error());
  if (extracted->status != 0) return std::unexpected("the update package's files could not be read");
  // The request names the installed path; relative_path() drops its leading "/", so "/opt/app/run"
  // is looked up as "opt/app/run" under the unpacked tree.
  auto program = open_inside(tree, request.program.relative_path());
  if (!program)
    return std::unexpected("the update package does not contain " + request.program.string());
  auto marker = read_package_marker(request.package_kind, program->get());
  if (!marker || !marker->target)
    return std::unexpected("the update package's program names no target");
  if (*marker->target != request.target)
    return std::unexpected("the update package is built for " + *marker->target + ", not " +
                           request.target);
  // A matching marker is not enough: the target key is split into system and architecture, and the
  // executable itself is checked against both.
  auto parts = parse_package_target(request.target);
  if (!parts) return std::unexpected("`" + request.target + "` is not a target key");
  return check_executable_machine(program->get(), parts->os, parts->arch);
}

}  // namespace

// Debian's name for an architecture, or an empty string for one not listed, which install_deb_fd
// treats as a mismatch.
std::string debian_architecture(std::string_view arch) {
  if (arch == "x86_64") return "amd64";
  if (arch == "aarch64") return "arm64";
  if (arch == "x86") return "i386";
  if (arch == "arm") return "armhf";
  return {};
}

// Debian sorts "~" before even the end of a version, so a pre-release stays older than its
// release. 1.2.0-beta.1+build.5 becomes "1.2.0~beta.1+build.5".
std::string debian_version(const Version& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  for (std::size_t i = 0; i < version.pre_release.size(); ++i)
    text += (i == 0 ? "~" : ".") + version.pre_release[i];
  for (std::size_t i = 0; i < version.build.size(); ++i)
    text += (i == 0 ? "+" : ".") + version.build[i];
  return text;
}

std::expected<void, std::string> install_deb_fd(int fd, const DebInstall& request) {
  auto folder = PrivateFolder::make(request.work_parent, request.package_name);
  if (!folder) return std::unexpected(folder.error());
  const fs::path copy = folder->path() / "update.deb";
  int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return std::unexpected("could not copy the update package: " + errno_text());
  const bool copied = copy_all(fd, out);
  close(out);
  if (!copied) return std::unexpected("could not copy the update package: " + errno_text());

  // More than one field is requested at once, which makes dpkg-deb print "Name: value" lines; for
  // a single field it prints the bare value, which field() would not find.
  auto fields = run({request.dpkg_deb.string(), "--field", copy.string(), "Package", "Version",
                     "Architecture"});
  if (!fields) return std::unexpected(fields.error());
  if (fields->status != 0) return std::unexpected("the update package is not a Debian package");
  const auto name = field(fields->output, "Package");
  const auto version = field(fields->output, "Version");
  if (name != request.package_name)
    return std::unexpected("the update package is " + name.value_or("unnamed") + ", not " +
                           request.package_name);
  const std::string wanted = debian_version(request.version);
  // The text must match exactly, with no Debian version ordering: for release 1.2.0, a package at
  // "1.2.0-1" is refused. A missing field compares unequal too.
  if (version != wanted)
    return std::unexpected("the update package holds version " + version.value_or("none") +
                           ", not the release's " + wanted);
  // An empty target skips both the architecture and the program check. With a target, the
  // package's architecture must be the mapped one, so "all" is refused where "amd64" is wanted.
  if (!request.target.empty()) {
    auto parts = parse_package_target(request.target);
    const std::string machine = parts ? debian_architecture(parts->arch) : std::string();
    const auto architecture = field(fields->output, "Architecture");
    if (machine.empty() || architecture != machine)
      return std::unexpected("the update package is for the architecture " +
                             architecture.value_or("none") + ", not " +
                             (machine.empty() ? request.target : machine));
    if (auto checked = check_program(copy, folder->path(), request); !checked)
      return std::unexpected(checked.error());
  }

  auto installed = run({request.dpkg.string(), "--install", copy.string()});
  if (!installed) return std::unexpected(installed.error());
  if (installed->status != 0) {
    // The last line of dpkg's output serves as the reason, and the message stands without one when
    // that line is empty.
    std::string reason = installed->last_line();
    return std::unexpected("dpkg could not install the update" +
                           (reason.empty() ? "" : ": " + reason));
  }
  return {};
}

}  // namespace shell::updater
