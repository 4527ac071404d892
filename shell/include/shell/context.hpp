// The built-in configuration record the program hands to Builder::run.
//
// Plain data. It is built once (on whatever thread the program chooses), moved whole into the
// shell, and from then on shared read-only: every thread may read App::context() without a
// lock, and the references it returns stay valid until run() returns.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <shell/grants.hpp>
#include <shell/identity.hpp>
#include <shell/version.hpp>

namespace shell {

struct PackageInfo {
  std::string name;  // the product name
  Version version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package name
};

struct Rgba {
  std::uint8_t r = 255, g = 255, b = 255, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// A straight (non-premultiplied) 8-bit RGBA image, rows top to bottom, no padding:
// rgba.size() == width * height * 4.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  bool valid() const noexcept {
    return width > 0 && height > 0 && rgba.size() == static_cast<std::size_t>(width) * height * 4;
  }
};

struct WindowConfig {
  std::string label;
  // The first page: an absolute URL (external) or a path under the asset origin ("/index.html").
  std::string url;
  std::string title;
  double width = 800;  // inner size, logical pixels
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool center = false;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool decorations = true;
  std::optional<Rgba> background_color;
  bool zoom_hotkeys_enabled = false;  // Ctrl +, Ctrl -, Ctrl 0 zoom the page
  bool maximized = false;             // opens maximised
  double zoom = 1.0;                  // the page's zoom level when it opens
  bool devtools = false;              // the developer inspector
  bool incognito = false;             // no persistent data store
  std::optional<std::string> user_agent;
};

// Embedded pages served under `origin`. Keys are absolute paths ("/index.html"); values are
// the stored (brotli-compressed, RFC 7932) bytes.
struct EmbeddedAssets {
  // The origin the backend serves them under: a URL with a custom scheme ("app://localhost").
  // A window's first page given as a path ("/index.html") is under it.
  std::string origin;
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> files;
  // Content-security-policy script sources of the embedded scripts ("'sha256-...'").
  std::vector<std::string> csp_script_hashes;
};

struct SecurityConfig {
  std::vector<std::string> capabilities;  // capability identifiers, in order
  std::optional<std::string> csp;         // none: the pages are served exactly as stored
  // The resolved grant table (the command permissions the capabilities resolve to). The
  // permission gate reads it on every call.
  GrantTable grant_table;
};

struct Context {
  std::string identifier;  // reverse-domain application identifier
  PackageInfo package;
  Identity identity;                  // the program's own names that the shell uses
  std::vector<WindowConfig> windows;  // created in order when the event loop is ready
  SecurityConfig security;
  // Settings per plug-in name. A missing entry means "run with defaults".
  std::map<std::string, nlohmann::json, std::less<>> plugins;
  EmbeddedAssets assets;
  std::optional<Image> default_window_icon;  // 32x32 RGBA
  // The same icon in larger sizes, ascending, for displays at scale 2 and up.
  std::vector<Image> larger_window_icons;

  // The settings entry of a plug-in, by exact name; null when absent.
  const nlohmann::json* plugin_config(std::string_view name) const {
    auto it = plugins.find(name);
    return it == plugins.end() ? nullptr : &it->second;
  }
};

}  // namespace shell
