// The "updater" plug-in: the page-facing update commands over the updater core.
//
//   "check"                {"headers"?, "timeout"?, "proxy"?, "target"?}
//                          -> null, or {"rid", "currentVersion", "version", "date", "body",
//                          "rawJson"}
//   "download"             {"rid", "onEvent", "headers"?, "timeout"?}  -> the package's rid
//   "install"              {"updateRid", "bytesRid", "restartAfterInstall"?} -> null
//   "download_and_install" {"rid", "onEvent", "headers"?, "timeout"?, "restartAfterInstall"?} ->
//   null
//
// "onEvent" names a channel of the calling page (the bridge's listen(name, callback)); the
// download's "Started", "Progress" and "Finished" events go there, in order. Update records and
// downloaded packages live in the application's resource table; an installation releases the
// package it consumed.
//
// Configuration (the plug-in's settings entry): {"endpoints": [string, ...], "pubkey": string}.
// A missing or misshapen entry fails initialisation. The program's identity (Context::identity)
// gives the package kind record, the user agent's name, the helper's file name and the prefix of
// the environment variables that builds with test hooks also read: <prefix>TEST_UPDATE_PUBKEY
// (replaces the key), <prefix>TEST_CA (the only trusted authority) and <prefix>TEST_PROXY (the
// proxy when the page names none); release builds read no environment.
//
// Threads: the handler answers on the main thread at once for argument errors; the network and
// file work of each command runs on a thread of its own, and events are posted to the main
// thread. Ownership: the shell owns the returned Plugin.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <shell/builder.hpp>

#include "shell/updater/updater.hpp"

namespace shell::updater {

// The program's limits on a download (ClientSettings has their meaning).
struct DownloadLimits {
  std::uint64_t max_package_bytes = 0;
  std::chrono::seconds stall_timeout{0};
};

struct PluginOptions {
  DownloadLimits limits;
  // Where the running program is installed; default: current_install_options() of the context's
  // helper file name, read once at initialisation (before any installation can move the running
  // program's folder).
  std::function<std::expected<InstallOptions, std::string>()> install_options;
  // Where downloads are kept while they are verified; default: default_download_directory() of
  // the context's identifier.
  std::function<std::expected<std::filesystem::path, std::string>()> download_directory;
  // Applied to the configuration read from the settings entry (tests: platform, trust).
  std::function<void(UpdaterConfig&)> adjust_config;
};

Plugin plugin(PluginOptions options = {});

// The configuration from a settings entry and the running version; the error names what is
// missing or misshapen.
std::expected<UpdaterConfig, std::string> config_from_settings(const nlohmann::json* settings,
                                                               const Version& current_version);

}  // namespace shell::updater
