// The update service's core: check the configured endpoints for a newer signed release,
// download its package for this machine, verify it, and install it.
//
// Every function blocks until done; call them from a worker thread, never the main thread.
// They keep no state between calls: the update record and the downloaded package are values
// the caller owns (the command layer keeps them in the resource table).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/updater/deb.hpp"
#include "shell/updater/http.hpp"
#include "shell/updater/install.hpp"
#include "shell/updater/manifest.hpp"
#include "shell/updater/minisign.hpp"
#include "shell/updater/platform.hpp"
#include "shell/updater/version.hpp"

namespace shell::updater {

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  EncodedKey pubkey;  // Base64 of a minisign public-key file, decoded once when set
  Version current_version;
  std::string os{current_os()};
  std::string arch{current_arch()};
  // The running program's package kind (current_package_kind of its record) and the record,
  // whose tags the markers of the programs it installs are found by.
  std::string bundle_type{"app"};
  PackageKindRecord package_kind;
  // The user agent's name: requests send "<name>/<current version>" unless `client` names one.
  std::string user_agent_name;
  ClientSettings client;
};

inline constexpr std::string_view insecure_endpoint_message =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view no_valid_release_message = "Could not fetch a valid release JSON from the remote";

struct CheckOptions {
  RequestOptions request;
  std::optional<std::string> target;  // a page-named target key: the only key tried
};

// The update record a successful check creates.
struct Update {
  Version current_version;
  Version version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  nlohmann::json raw;
  PackageRef package;  // chosen for this machine

  // {"rid", "currentVersion", "version", "date", "body", "rawJson"}.
  nlohmann::json to_json(std::uint64_t rid) const;
};

// Replaces the placeholders {{current_version}}, {{target}}, {{arch}} and {{bundle_type}}, and
// their percent-encoded forms, with percent-encoded values.
std::string expand_endpoint(std::string_view endpoint, std::string_view current_version, std::string_view target,
                            std::string_view arch, std::string_view bundle_type);

// nullopt when the server has nothing newer (status 204, or a version that is not greater).
std::expected<std::optional<Update>, std::string> check(const UpdaterConfig& config, const CheckOptions& options);

// A verified package, held in an unnamed temporary file that disappears when the last
// descriptor to it closes. Move-only.
class DownloadedPackage {
public:
  DownloadedPackage(int fd, std::uint64_t size) noexcept : fd_(fd), size_(size) {}
  DownloadedPackage(DownloadedPackage&& o) noexcept;
  DownloadedPackage& operator=(DownloadedPackage&& o) noexcept;
  DownloadedPackage(const DownloadedPackage&) = delete;
  DownloadedPackage& operator=(const DownloadedPackage&) = delete;
  ~DownloadedPackage();

  int fd() const noexcept { return fd_; }
  std::uint64_t size() const noexcept { return size_; }
  // Gives up ownership of the descriptor.
  int release() noexcept { return std::exchange(fd_, -1); }

private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// "<cache folder>/<identifier>/updates" (shell::platform::cache_folder: $XDG_CACHE_HOME,
// default ~/.cache, or without HOME the private runtime folder $XDG_RUNTIME_DIR on Linux;
// ~/Library/Caches on macOS), created when missing. Never a shared folder: without a private
// one, an error.
std::expected<std::filesystem::path, std::string> default_download_directory(
    std::string_view identifier);

// Downloads `update`'s package into `directory` (same rules as a temporary folder; better on
// disk than in memory), reporting events to `on_event` on this thread, and verifies it.
std::expected<DownloadedPackage, std::string> download(const UpdaterConfig& config, const Update& update,
                                                       const RequestOptions& options,
                                                       const DownloadEventCallback& on_event,
                                                       const std::filesystem::path& directory);

struct InstallOptions {
  InstallTarget target;
  // The update helper executable, run with administrator rights when the application folder
  // is not writable by this process.
  std::filesystem::path helper;
  // The program that asks for administrator rights and runs the helper, handed to
  // shell::platform::run_as_administrator: on Linux pkexec, which answers 126 when the user
  // dismisses the request and 127 when authorization fails; on macOS any non-empty command means
  // the system's authorization prompt. Empty: the helper runs as this process's user.
  // pkexec asks through the desktop's authentication agent only: its own text agent would ask
  // on whatever terminal the program was started from, where nobody looks at a windowed app, and
  // without a terminal it fails with an error about the terminal instead of the missing agent.
  std::vector<std::string> elevate_command{"/usr/bin/pkexec", "--disable-internal-agent"};
  // The authorization that `elevate_command` asks for (on Linux the polkit action of the
  // helper, "<application identifier>.update"), named in the error when it is not granted.
  std::string authorization;
  InstallHooks hooks;
  // Test hook: decides between in-place and elevated installation instead of the folder's
  // permissions.
  std::optional<bool> in_place;
};

// The running program's installation, for the self-contained folder layout that update
// packages carry: the folder holding this executable (platform::executable_path), its name inside
// it, and the helper `helper_file_name` beside it.
std::expected<InstallOptions, std::string> current_install_options(
    std::string_view helper_file_name);

// Verifies the package again, then installs it in place or through the elevated helper. The
// program inside the package must carry the release's version (`update.version`) in its package
// marker, newer than the running one (`config.current_version`) and than the one installed now,
// and the target key of this installation (package_target of `config.os`, `config.arch` and
// `config.bundle_type`), and be an executable of that system and architecture.
std::expected<void, std::string> install(const UpdaterConfig& config, const Update& update,
                                         const DownloadedPackage& package, const InstallOptions& options);

// The elevated helper's work.

// Copies at most `max_bytes` from `input` into an unnamed file in `directory`; more is an error
// and leaves nothing behind.
std::expected<DownloadedPackage, std::string> receive_package(
    int input, const std::filesystem::path& directory, std::uint64_t max_bytes);

struct HelperRequest {
  EncodedKey pubkey;             // Base64 key file: the helper's built-in key
  EncodedSignature signature;    // Base64 signature file, from the manifest
  Version release;             // the manifest's version: the package's program must carry it
  Version installed;           // the installed version: the package must be newer
  // The target key the package must be built for: this machine's, of the installed program's
  // kind ("linux-x86_64", "linux-x86_64-deb").
  std::string_view target;
  std::uint64_t max_package_bytes = 0;
  // The program's package kind record, whose tags the package program's marker is found by.
  PackageKindRecord package_kind;
};

// Receives the package from `input` into a private copy beside the application folder,
// verifies it and installs it as root: the application folder and the one above it must belong
// to root and be writable by nobody else, and the new tree's modes are masked with 022.
std::expected<void, std::string> install_from_stream(int input, const InstallTarget& target,
                                                     const HelperRequest& request);

// The same for an installation from a .deb (the program in `target` marked "deb"): the release
// must be newer than the installed version and the installation root's; the package is stored
// privately in `deb.work_parent`, verified, and installed with dpkg when it is
// `deb.package_name` at `deb.version` (install_deb_fd).
std::expected<void, std::string> install_deb_from_stream(int input, const InstallTarget& target,
                                                         const HelperRequest& request, const DebInstall& deb);

}  // namespace shell::updater
