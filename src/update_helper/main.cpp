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
// key of the installation it replaces ("linux-x86_64", or "linux-x86_64-deb" below). Builds with test hooks also take --pubkey BASE64,
// from a caller that is root already (never under pkexec); a release helper reads no key from its
// arguments or environment.
//
// When the program in that folder is marked as installed from a .deb, the package is a .deb,
// which dpkg installs once it is verified and found to be the program's package at VERSION.
//
// Exit status 0 on success; otherwise 1, with the reason as the last line on standard error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <shell/platform/process.hpp>
#include <vornix/build_settings.hpp>

#include "shell/updater/platform.hpp"
#include "shell/updater/updater.hpp"

namespace {

namespace su = shell::updater;

int fail(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

// The request every install mode shares: the release's version, the key and the limits.
// A test build may be handed a key by its caller, but only by a caller who is root already:
// under pkexec the caller is another user, who must not pick the key the package is checked
// against.
std::expected<su::HelperRequest, std::string> request_from(
    std::map<std::string, std::string>& options) {
  auto release = su::Version::parse(options["--version"]);
  if (!release) return std::unexpected("`" + options["--version"] + "` is not a semantic version");
  auto installed = su::Version::parse(build::version);
  if (!installed) return std::unexpected("the helper's own version is not a semantic version");
  // Views into the built-in key or into `options`, which outlive the request.
  std::string_view pubkey = build::update_pubkey;
  if constexpr (build::test_hooks) {
    if (options.contains("--pubkey")) {
      if (std::getenv("PKEXEC_UID") != nullptr || getuid() != 0)
        return std::unexpected("a key from the caller is taken only from root");
      pubkey = options["--pubkey"];
    }
  }
  return su::HelperRequest{.pubkey = pubkey,
                           .signature = options["--signature"],
                           .release = *release,
                           .installed = *installed,
                           .max_package_bytes = build::update_max_package_bytes};
}

// Installs a tarball package: the whole application folder is replaced by the package's tree.
int install_folder(const std::filesystem::path& app_dir, const su::HelperRequest& request) {
  su::InstallTarget target{app_dir, std::string(su::program_file_name)};
  auto installed_now = su::install_from_stream(STDIN_FILENO, target, request);
  if (!installed_now) return fail(installed_now.error());
  return 0;
}

// Installs a .deb package with dpkg, so dpkg's database stays true.
int install_deb(const std::filesystem::path& app_dir, const su::HelperRequest& request) {
  su::InstallTarget target{app_dir, std::string(su::program_file_name)};
  su::DebInstall deb{.package_name = "zel-hub-desktop",
                     .version = request.release,
                     .target = std::string(request.target),
                     .program = app_dir / su::program_file_name};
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
  auto request = request_from(options);
  if (!request) return fail(request.error());
  // The package must be built for this machine and for the kind of installation it replaces.
  auto marker = su::read_package_marker(app_dir / su::program_file_name);
  const std::string kind = marker ? marker->kind : "app";
  const std::string target = su::package_target(su::current_os(), su::current_arch(), kind);
  request->target = target;
  if (kind == "deb") return install_deb(app_dir, *request);
  return install_folder(app_dir, *request);
}
