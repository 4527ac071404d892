// This machine's part of a target key: operating system, architecture and package kind.
//
// The package kind is read from a marker compiled into every executable that links this
// library: the bytes "__VORNIX_BUNDLE_TYPE__=" followed by a 16-byte slot, NUL-filled until
// the packaging step writes a kind into it (mark_bundle_type on the installed executable).
// Any thread may call these; results are owned by the caller.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell::updater {

std::string_view current_os();    // "linux"
std::string_view current_arch();  // "x86_64", "x86", "aarch64" or "arm"

// The package kind this executable was marked with, or "app" when it was never marked.
std::string current_bundle_type();

// The kind recorded in the executable at `path` ("app" when unmarked).
std::expected<std::string, std::string> bundle_type_of_file(const std::filesystem::path& path);

// Writes `kind` ("deb", "rpm", "appimage", "msi" or "nsis") into every marker slot of the
// file at `path`; the packaging step runs this on the executable it ships. Returns how many
// slots were written (an error when there are none).
std::expected<std::size_t, std::string> mark_bundle_type(const std::filesystem::path& path, std::string_view kind);

}  // namespace shell::updater
