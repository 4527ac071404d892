#include "shell/updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <shell/platform/fd.hpp>
#include <shell/platform/files.hpp>
#include <shell/platform/folders.hpp>
#include <shell/platform/process.hpp>

#include "shell/updater/deb.hpp"
#include "shell/updater/minisign.hpp"

namespace shell::updater {
namespace fs = std::filesystem;
namespace {

using platform::errno_text;
using platform::Fd;

std::string percent_encode(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
}

// Both spellings of the encoded braces ("%7B" and "%7b").
void replace_placeholder(std::string& text, std::string_view name, std::string_view value) {
  std::string name_text(name);
  replace_all(text, "{{" + name_text + "}}", value);
  for (auto [open, close] : {std::pair{"%7B%7B", "%7D%7D"}, std::pair{"%7b%7b", "%7d%7d"}})
    replace_all(text, open + name_text + close, value);
}

struct Keys {
  const PublicKey& key;
  const Signature& signature;
};

// The key and the signature, decoded when the configuration and the manifest were read.
std::expected<Keys, std::string> keys_of(const EncodedKey& pubkey,
                                         const EncodedSignature& signature) {
  if (!pubkey.value()) return std::unexpected(pubkey.value().error());
  if (!signature.value()) return std::unexpected(signature.value().error());
  return Keys{*pubkey.value(), *signature.value()};
}

// An unnamed file in `directory`, or a named one removed at once where the system cannot make one.
std::expected<int, std::string> anonymous_file(const fs::path& directory) {
  Fd fd = platform::unnamed_file(directory);
  if (!fd)
    return std::unexpected("could not create a file for the update package: " + errno_text());
  return fd.release();
}

// The error of an authorization that was not obtained (pkexec's 127): names the authorization
// and gives the asker's own reason, its first line of output ("Error executing command as
// another user: No authentication agent found." gives "no authentication agent found").
std::string not_authorized_message(std::string_view authorization, std::string_view output) {
  std::string message = "administrator rights could not be obtained";
  if (!authorization.empty()) message += " for " + std::string(authorization);
  std::string_view reason = output;
  while (!reason.empty() && (reason.front() == '\n' || reason.front() == '\r')) reason.remove_prefix(1);
  reason = reason.substr(0, reason.find_first_of("\r\n"));
  constexpr std::string_view generic = "Error executing command as another user: ";
  if (reason.starts_with(generic)) reason.remove_prefix(generic.size());
  while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.remove_suffix(1);
  if (reason.size() > 200) reason = reason.substr(0, 200);
  std::string text;
  for (char c : reason) text += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  // The capital that starts pkexec's sentence is lowered; an acronym ("GDBus…") keeps its case.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  if (!text.empty()) message += ": " + text;
  return message;
}

std::expected<void, std::string> install_elevated(const UpdaterConfig& config, const Update& update,
                                                  const DownloadedPackage& package,
                                                  const InstallOptions& options) {
  // The helper takes nothing it would have to trust: it finds the application folder from its
  // own location, checks the signature with its built-in key and the version against its own.
  std::vector<std::string> args{options.helper.string(),         "install",   "--signature",
                                update.package.signature.text(), "--version", update.version.to_string()};
  if constexpr (SHELL_TEST_HOOKS != 0) args.insert(args.end(), {"--pubkey", config.pubkey.text()});
  auto run = platform::run_as_administrator(options.elevate_command, args, package.fd());
  if (!run) {
    using Step = platform::RunFailure::Step;
    const std::string reason = std::strerror(run.error().error);
    switch (run.error().step) {
      case Step::pipe:
        return std::unexpected("could not start the update helper: " + reason);
      case Step::input:
        return std::unexpected("could not read the update package: " + reason);
      case Step::spawn:
        break;
    }
    const std::string& program =
        options.elevate_command.empty() ? args[0] : options.elevate_command[0];
    return std::unexpected("could not ask for administrator rights: " + program + ": " + reason);
  }
  if (run->status == 0) return {};
  if (run->status == 126)
    return std::unexpected("the request for administrator rights was refused");
  if (run->status == 127)
    return std::unexpected(not_authorized_message(options.authorization, run->output));
  // The helper reports its failure as its last line of output.
  std::string message = run->last_line();
  if (message.empty()) message = "the update helper failed";
  return std::unexpected(message);
}

}  // namespace

nlohmann::json Update::to_json(std::uint64_t rid) const {
  nlohmann::json out = {{"rid", rid},
                        {"currentVersion", current_version.to_string()},
                        {"version", version.to_string()},
                        {"date", nullptr},
                        {"body", nullptr},
                        {"rawJson", raw}};
  if (date) out["date"] = *date;
  if (body) out["body"] = *body;
  return out;
}

std::string expand_endpoint(std::string_view endpoint, std::string_view current_version, std::string_view target,
                            std::string_view arch, std::string_view bundle_type) {
  std::string out(endpoint);
  replace_placeholder(out, "current_version", percent_encode(current_version));
  replace_placeholder(out, "target", percent_encode(target));
  replace_placeholder(out, "arch", percent_encode(arch));
  replace_placeholder(out, "bundle_type", percent_encode(bundle_type));
  return out;
}

namespace {

// The client settings of a request: the configured ones, named after the running version when
// they name no agent.
ClientSettings client_of(const UpdaterConfig& config) {
  ClientSettings client = config.client;
  if (client.user_agent.empty() && !config.user_agent_name.empty())
    client.user_agent =
        default_user_agent(config.user_agent_name, config.current_version.to_string());
  return client;
}

}  // namespace

std::expected<std::optional<Update>, std::string> check(const UpdaterConfig& config, const CheckOptions& options) {
  if (auto why = http_unavailable()) return std::unexpected(*why);
  for (const auto& endpoint : config.endpoints)
    if (!uses_https(endpoint)) return std::unexpected(std::string(insecure_endpoint_message));

  std::string target = options.target.value_or(config.os);
  for (const auto& endpoint : config.endpoints) {
    std::string url =
        expand_endpoint(endpoint, config.current_version.to_string(), target, config.arch, config.bundle_type);
    // The placeholders may not smuggle another scheme in.
    if (!uses_https(url)) continue;
    auto response = http_get(client_of(config), url, options.request, "application/json");
    if (!response) continue;
    if (response->status == 204) return std::nullopt;
    if (response->status < 200 || response->status > 299) continue;
    auto manifest = parse_manifest_text(response->body);
    if (!manifest) continue;

    if (!(manifest->version > config.current_version)) return std::nullopt;
    auto keys = fallback_targets(config.os, config.arch, config.bundle_type);
    auto package = select_package(*manifest, keys, options.target);
    if (!package) return std::unexpected(package.error());
    return Update{config.current_version, manifest->version, manifest->pub_date, manifest->notes,
                  std::move(manifest->raw), std::move(*package)};
  }
  return std::unexpected(std::string(no_valid_release_message));
}

DownloadedPackage::DownloadedPackage(DownloadedPackage&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), size_(std::exchange(o.size_, 0)) {}

DownloadedPackage& DownloadedPackage::operator=(DownloadedPackage&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

DownloadedPackage::~DownloadedPackage() {
  if (fd_ >= 0) close(fd_);
}

std::expected<fs::path, std::string> default_download_directory(std::string_view identifier) {
  auto base = platform::cache_folder();
  if (!base) return std::unexpected("no private folder for the update package: " + base.error());
  fs::path dir = *base / std::string(identifier) / "updates";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected("could not create the folder for the update package: " + ec.message());
  return dir;
}

std::expected<DownloadedPackage, std::string> download(const UpdaterConfig& config, const Update& update,
                                                       const RequestOptions& options,
                                                       const DownloadEventCallback& on_event,
                                                       const fs::path& directory) {
  if (auto why = http_unavailable()) return std::unexpected(*why);
  if (!uses_https(update.package.url))
    return std::unexpected("the update download URL " + update.package.url + " does not use the `https` protocol");
  auto keys = keys_of(config.pubkey, update.package.signature);
  if (!keys) return std::unexpected(keys.error());
  auto fd = anonymous_file(directory);
  if (!fd) return std::unexpected(fd.error());
  DownloadedPackage package(*fd, 0);

  // The prehashed form is checked as the bytes arrive; the legacy form needs them all and is
  // checked from the file afterwards.
  bool streamed = keys->signature.algorithm == SignatureAlgorithm::prehashed;
  Verifier verifier(keys->key, keys->signature);
  std::uint64_t size = 0;
  auto sink = [&](std::span<const std::uint8_t> chunk) {
    if (!platform::write_all(package.fd(), chunk.data(), chunk.size())) return false;
    if (streamed) verifier.update(chunk);
    size += chunk.size();
    return true;
  };
  auto fetched = http_download(client_of(config), update.package.url, options, on_event, sink);
  if (!fetched) return std::unexpected(fetched.error());
  auto verified = streamed ? verifier.finish() : verify_fd(keys->key, keys->signature, package.fd());
  if (!verified) return std::unexpected(verified.error());
  return DownloadedPackage(package.release(), size);
}

std::expected<InstallOptions, std::string> current_install_options(
    std::string_view helper_file_name) {
  fs::path exe = platform::executable_path();
  if (exe.empty()) return std::unexpected("could not find the running program: " + errno_text());
  InstallOptions options;
  options.target = {exe.parent_path(), exe.filename()};
  options.helper = exe.parent_path() / helper_file_name;
  // Already root (an administrator's session): the helper needs no one's permission.
  if (geteuid() == 0) options.elevate_command.clear();
  return options;
}

std::expected<void, std::string> install(const UpdaterConfig& config, const Update& update,
                                         const DownloadedPackage& package, const InstallOptions& options) {
  auto keys = keys_of(config.pubkey, update.package.signature);
  if (!keys) return std::unexpected(keys.error());
  if (auto verified = verify_fd(keys->key, keys->signature, package.fd()); !verified)
    return std::unexpected(verified.error());
  // A .deb installation belongs to dpkg: the helper installs the package with it, as root.
  if (config.bundle_type == "deb") return install_elevated(config, update, package, options);
  bool in_place = options.in_place.value_or(can_install_in_place(options.target));
  if (!in_place) return install_elevated(config, update, package, options);
  // The bytes unpacked are checked again as they are read, and the new program must be the
  // release the manifest announced, newer than the running and the installed one, and built for
  // this machine and this kind of installation.
  Verifier verifier(keys->key, keys->signature);
  const std::string target = package_target(config.os, config.arch, config.bundle_type);
  InstallRules rules{.verifier = &verifier,
                     .package_kind = config.package_kind,
                     .version = &update.version,
                     .newer_than = &config.current_version,
                     .target = target};
  return install_package_fd(package.fd(), options.target, options.hooks, rules);
}

std::expected<DownloadedPackage, std::string> receive_package(int input, const fs::path& directory,
                                                              std::uint64_t max_bytes) {
  auto fd = anonymous_file(directory);
  if (!fd) return std::unexpected(fd.error());
  DownloadedPackage package(*fd, 0);
  const std::string too_large =
      "the update package is larger than " + std::to_string(max_bytes) + " bytes";
  // A file on the input announces its size; a pipe is counted as it is read.
  struct stat st {};
  if (fstat(input, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(too_large);
  std::vector<std::uint8_t> buffer(1 << 16);
  std::uint64_t size = 0;
  while (true) {
    const ssize_t n = platform::read_some(input, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected("could not read the update package: " + errno_text());
    if (n == 0) break;
    size += static_cast<std::uint64_t>(n);
    if (size > max_bytes) return std::unexpected(too_large);
    if (!platform::write_all(package.fd(), buffer.data(), static_cast<std::size_t>(n)))
      return std::unexpected("could not store the update package: " + errno_text());
  }
  return DownloadedPackage(package.release(), size);
}

std::expected<void, std::string> install_from_stream(int input, const InstallTarget& target,
                                                     const HelperRequest& request) {
  auto keys = keys_of(request.pubkey, request.signature);
  if (!keys) return std::unexpected(keys.error());
  InstallRules rules{.package_kind = request.package_kind,
                     .version = &request.release,
                     .newer_than = &request.installed,
                     .target = request.target,
                     .mode_mask = 022,
                     .root_owned = true};
  // Nothing is read before the installation is known to be root's.
  if (auto checked = check_installation(target, rules); !checked)
    return std::unexpected(checked.error());
  // Stored beside the application folder, which install_package_fd checks belongs to root: an
  // unnamed file there is a private copy that nobody else can change after it is verified.
  auto package = receive_package(input, target.app_dir.parent_path(), request.max_package_bytes);
  if (!package) return std::unexpected(package.error());
  if (auto verified = verify_fd(keys->key, keys->signature, package->fd()); !verified)
    return std::unexpected(verified.error());
  Verifier verifier(keys->key, keys->signature);
  rules.verifier = &verifier;
  return install_package_fd(package->fd(), target, {}, rules);
}

std::expected<void, std::string> install_deb_from_stream(int input, const InstallTarget& target,
                                                         const HelperRequest& request, const DebInstall& deb) {
  auto keys = keys_of(request.pubkey, request.signature);
  if (!keys) return std::unexpected(keys.error());
  if (!(request.release > request.installed))
    return std::unexpected("the release " + request.release.to_string() + " is not newer than the installed version " +
                           request.installed.to_string());
  // Nothing is read before the installation is known to be root's.
  if (auto checked = check_installation(target, {.root_owned = true}); !checked) return std::unexpected(checked.error());
  auto package = receive_package(input, deb.work_parent, request.max_package_bytes);
  if (!package) return std::unexpected(package.error());
  if (auto verified = verify_fd(keys->key, keys->signature, package->fd()); !verified) return std::unexpected(verified.error());
  return install_deb_fd(package->fd(), deb);
}

}  // namespace shell::updater
