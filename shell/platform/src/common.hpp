// Shared by the system sources of shell_platform.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace shell::platform::detail {

inline constexpr std::string_view invalid_app_id = "invalid application identifier";

// Not empty, no '/', not "." or "..".
bool plain_name(std::string_view name);
// A real directory (not a link) owned by this user; with `require_private`, one that nobody
// else may enter or change (no group or other permission bits).
bool owned_directory(const std::filesystem::path& folder, bool require_private);
// /tmp/<app_id>-<uid>, created 0700 when missing, refused (saying why) unless it is a real
// directory owned by this user with mode 0700.
std::expected<std::filesystem::path, std::string> private_tmp_folder(std::string_view app_id);
// "0755": the permission bits of a mode, in octal.
std::string mode_text(unsigned mode);

// A per-user base folder: the variable that names it (or null), and its place under HOME when
// the variable is unset or empty (or null: then only a set variable is checked).
struct UserFolder {
  const char* variable;
  const char* under_home;
};
// check_user_folders() over the system's list of base folders.
std::expected<void, std::string> check_user_folders(std::span<const UserFolder> folders);

}  // namespace shell::platform::detail
