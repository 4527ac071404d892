// zel-hub-update-helper: installs an update package read from standard input, as root (run
// through pkexec when the application folder is not writable by the user).
//
//   zel-hub-update-helper install --signature BASE64 --version VERSION
//
// It trusts nothing its caller hands it beyond those two values. The application folder is
// the folder this helper is installed in (its own executable's path, links resolved), and it must
// belong to root, as must the folder above it, with neither writable by group or others. The
// package is read from standard input up to the build's package size limit into a private copy,
// verified against the key built into the helper, and must hold the program at VERSION, newer than
// the helper's own version (the installed one), built for this machine and marked with the target
// key of the installation it replaces ("linux-x86_64", or "linux-x86_64-deb" below). Builds with
// test hooks also take --pubkey BASE64, from a caller that is root already, or under pkexec only
// the key that root pinned in the file `test-update-pubkey` of the application folder; a release
// helper reads no key from its arguments, its environment or any file.
//
// When the program in that folder is marked as installed from a .deb, the package is a .deb,
// which dpkg installs once it is verified and found to be the program's package at VERSION.
//
// Exit status 0 on success; otherwise 1, with the reason as the last line on standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <shell/platform/fd.hpp>
#include <shell/platform/process.hpp>
#include <vornix/build_settings.hpp>

#include "shell/updater/platform.hpp"
#include "shell/updater/updater.hpp"

namespace {

namespace su = shell::updater;

// The program's package kind record: the helper reads the installed program's marker and the
// package program's by its tags. (The helper itself is never marked.)
[[gnu::used]] volatile const auto package_kind_record =
    su::package_kind_bytes(build::package_kind_tag, build::package_target_tag);

int fail(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

// Test builds: the key that root pinned for this installation, the Base64 text of the file
// `test-update-pubkey` in the application folder, when that folder and the file belong to root
// and neither is writable by group or others. None otherwise.
std::optional<std::string> pinned_test_key(const std::filesystem::path& app_dir) {
  auto roots_only = [](int fd, bool folder) {
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0 &&
           (folder ? S_ISDIR(st.st_mode) : (S_ISREG(st.st_mode) && st.st_size < 4096));
  };
  shell::platform::Fd dir(open(app_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir || !roots_only(dir.get(), true)) return std::nullopt;
  shell::platform::Fd file(openat(dir.get(), "test-update-pubkey", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file || !roots_only(file.get(), false)) return std::nullopt;
  char text[4096];
  ssize_t n = read(file.get(), text, sizeof text);
  if (n <= 0) return std::nullopt;
  std::string key(text, static_cast<std::size_t>(n));
  while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
  return key;
}

// The request every install mode shares: the release's version, the key and the limits.
// A test build may be handed a key by its caller, but only by a caller who is root already:
// under pkexec the caller is another user, who must not pick the key the package is checked
// against. There the key counts only when it is the one root pinned beside the helper.
std::expected<su::HelperRequest, std::string> request_from(
    std::map<std::string, std::string>& options, const std::filesystem::path& app_dir) {
  auto release = su::Version::parse(options["--version"]);
  if (!release) return std::unexpected("`" + options["--version"] + "` is not a semantic version");
  auto installed = su::Version::parse(build::version);
  if (!installed) return std::unexpected("the helper's own version is not a semantic version");
  // The key and the signature are decoded once, here, as the arguments are read.
  std::string_view pubkey = build::update_pubkey;
  if constexpr (build::test_hooks) {
    if (options.contains("--pubkey")) {
      bool from_root = std::getenv("PKEXEC_UID") == nullptr && getuid() == 0;
      if (!from_root && pinned_test_key(app_dir) != options["--pubkey"])
        return std::unexpected("a key from the caller is taken only from root");
      pubkey = options["--pubkey"];
    }
  }
  return su::HelperRequest{.pubkey = pubkey,
                           .signature = options["--signature"],
                           .release = *release,
                           .installed = *installed,
                           .max_package_bytes = build::update_max_package_bytes,
                           .package_kind = package_kind_record.record()};
}

// Installs a tarball package: the whole application folder is replaced by the package's tree.
int install_folder(const std::filesystem::path& app_dir, const su::HelperRequest& request) {
  su::InstallTarget target{app_dir, std::string(build::program_file_name)};
  auto installed_now = su::install_from_stream(STDIN_FILENO, target, request);
  if (!installed_now) return fail(installed_now.error());
  return 0;
}

// Installs a .deb package with dpkg, so dpkg's database stays true.
int install_deb(const std::filesystem::path& app_dir, const su::HelperRequest& request) {
  su::InstallTarget target{app_dir, std::string(build::program_file_name)};
  su::DebInstall deb{.package_name = "zel-hub-desktop",
                     .version = request.release,
                     .target = std::string(request.target),
                     .program = app_dir / build::program_file_name,
                     .package_kind = package_kind_record.record()};
  auto installed_now = su::install_deb_from_stream(STDIN_FILENO, target, request, deb);
  if (!installed_now) return fail(installed_now.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "install")
    return fail("usage: zel-hub-update-helper install --signature BASE64 --version VERSION");
  std::map<std::string, std::string> options;
  for (int i = 2; i < argc; i += 2) {
    std::string name = argv[i];
    bool known =
        name == "--signature" || name == "--version" || (build::test_hooks && name == "--pubkey");
    if (!known || i + 1 >= argc || options.contains(name))
      return fail("unknown or incomplete option " + name);
    options[name] = argv[i + 1];
  }
  for (const char* required : {"--signature", "--version"})
    if (!options.contains(required)) return fail(std::string("missing option ") + required);

  const std::filesystem::path self = shell::platform::executable_path();
  if (!self.is_absolute()) return fail("could not find the helper's own location");
  const std::filesystem::path app_dir = self.parent_path();
  auto request = request_from(options, app_dir);
  if (!request) return fail(request.error());
  // The package must be built for this machine and for the kind of installation it replaces.
  auto marker =
      su::read_package_marker(package_kind_record.record(), app_dir / build::program_file_name);
  const std::string kind = marker ? marker->kind : "app";
  const std::string target = su::package_target(su::current_os(), su::current_arch(), kind);
  request->target = target;
  if (kind == "deb") return install_deb(app_dir, *request);
  return install_folder(app_dir, *request);
}
