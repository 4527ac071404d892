// The per-user folders of an application, by its identifier.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell::platform {

// Whether this user's folders can hold the application's files, checked before anything is
// written: HOME must be an absolute path to an existing folder, and each per-user base folder
// must be an absolute path that is a folder, or, where it does not exist yet, whose nearest
// existing part is one:
// - Linux: $XDG_DATA_HOME, $XDG_CONFIG_HOME, $XDG_CACHE_HOME and $XDG_STATE_HOME (their defaults
//   under HOME when unset or empty), and $XDG_RUNTIME_DIR when set;
// - macOS: ~/Library/Logs and ~/Library/Caches.
// Nothing is created. The error names the variable or folder and what is wrong with it.
std::expected<void, std::string> check_user_folders();

// The folder for the user's private sockets (the single-instance socket):
// - Linux: $XDG_RUNTIME_DIR when it is set to an absolute path, which must then be a real
//   directory owned by this user that neither group nor others may write to (an error says which
//   of these fails; no other folder is used instead);
// - macOS: $TMPDIR (the per-user temporary folder the system gives each user) when it is an
//   absolute path to a directory owned by this user that nobody else can enter;
// - otherwise a private folder /tmp/<app_id>-<uid>, created mode 0700 and refused (saying why)
//   unless it is a real directory owned by this user with mode 0700: someone else may have made
//   it first.
// `app_id` must be a plain file name (not empty, no '/', not "." or "..").
std::expected<std::filesystem::path, std::string> runtime_folder(std::string_view app_id);

// The log folder: $XDG_STATE_HOME/<app_id>/logs (default ~/.local/state) on Linux,
// ~/Library/Logs/<app_id>/ on macOS. An error when no environment variable gives an absolute
// path to start from. Not created here.
std::expected<std::filesystem::path, std::string> log_folder(std::string_view app_id);

// The user's folder for cached files, not created here:
// - Linux: $XDG_CACHE_HOME (default ~/.cache); without HOME, $XDG_RUNTIME_DIR when it is this
//   user's own folder that nobody else can enter;
// - macOS: ~/Library/Caches; without HOME, the per-user temporary folder (as runtime_folder).
// Never a shared folder: without a private one, an error that says why.
std::expected<std::filesystem::path, std::string> cache_folder();

// The application's folder of the user's settings: $XDG_CONFIG_HOME/<app_id> (default
// ~/.config/<app_id>) on Linux, ~/Library/Application Support/<app_id> on macOS. An error when
// no environment variable gives an absolute path to start from, or `app_id` is not a plain file
// name. Not created here.
std::expected<std::filesystem::path, std::string> config_folder(std::string_view app_id);

// The application's private data folder, where the web view keeps the sites' data and the
// program its own small records: $XDG_DATA_HOME/<app_id> (default ~/.local/share/<app_id>, the
// folder GLib names) on Linux, ~/Library/Application Support/<app_id> on macOS. An error when
// no environment variable gives an absolute path to start from, or `app_id` is not a plain file
// name. Not created here.
std::expected<std::filesystem::path, std::string> data_folder(std::string_view app_id);

}  // namespace shell::platform
