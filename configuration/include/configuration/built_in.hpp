// The application's built-in configuration as constant data, generated at build time from the
// JSON files of configuration/ (plus the embedded offline page and the window icon).
//
// Every object here is constant-initialised static data: any thread may read it at any time, and
// the views stay valid for the life of the process. Nothing owns anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace configuration {

struct Package {
  std::string_view product_name;
  std::string_view version;  // semantic version text ("0.1.7")
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

struct Window {
  std::string_view label;
  std::string_view url;
  std::string_view title;
  double width;
  double height;
  double min_width;   // 0: none
  double min_height;  // 0: none
  bool center;
  std::uint8_t background[4];  // red, green, blue, alpha
  bool zoom_hotkeys;
  bool devtools;
};

// A plug-in's settings as compact JSON text.
struct Plugin {
  std::string_view name;
  std::string_view json;
};

struct Asset {
  std::string_view key;                  // "/index.html"
  std::span<const std::uint8_t> stored;  // brotli-compressed bytes
  std::size_t served_size;               // bytes after decompression
};

struct Icon {
  std::uint32_t width;
  std::uint32_t height;
  std::span<const std::uint8_t> rgba;  // straight 8-bit RGBA, rows top to bottom
};

// One way a command may be reached: from local pages (the asset origin) or from remote pages
// matching one URL pattern, in windows whose label matches `windows` (or web views whose label
// matches `webviews`).
struct GrantEntry {
  std::string_view capability;  // the capability this entry came from
  bool local;
  std::string_view remote_pattern;  // "https://host"; empty for local entries
  std::span<const std::string_view> windows;
  std::span<const std::string_view> webviews;
};

// The resolved entries of one command key ("desktop_retry", "plugin:updater|check").
struct CommandGrant {
  std::string_view key;
  std::span<const GrantEntry> allow;
  std::span<const GrantEntry> deny;
};

struct BuiltIn {
  std::string_view identifier;
  Package package;
  std::span<const Window> windows;
  std::span<const std::string_view> capabilities;  // identifiers, in order
  std::string_view development_url;
  std::string_view frontend_dist;
  std::span<const std::string_view> bundle_icons;
  std::span<const Plugin> plugins;  // sorted by name
  std::span<const Asset> assets;    // sorted by key
  std::span<const std::string_view> csp_script_hashes;
  Icon default_window_icon;
  std::span<const CommandGrant> grants;  // sorted by key
  // The same icon in larger sizes, ascending: the other square PNGs of the bundle icons up to
  // 128 pixels.
  std::span<const Icon> larger_window_icons;
};

// The generated record.
const BuiltIn& built_in() noexcept;

}  // namespace configuration
