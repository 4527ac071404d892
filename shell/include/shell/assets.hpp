// Serving the embedded assets under the asset origin.
//
// Pure functions over the read-only EmbeddedAssets: any thread. Results are owned by the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <url/url.hpp>

#include <shell/context.hpp>

namespace shell {

struct AssetResponse {
  std::string key;        // the table key that was served
  std::string mime_type;  // by the key's extension
  std::vector<std::uint8_t> body;  // decompressed
};

// Brotli (RFC 7932) decompression; bounded to `max_size` bytes of output.
std::expected<std::vector<std::uint8_t>, std::string> brotli_decompress(
    std::span<const std::uint8_t> compressed, std::size_t max_size = 64u << 20);

// Content type by extension ("text/html", "text/css", "text/javascript", ...);
// "application/octet-stream" for anything unknown.
std::string mime_type_for(std::string_view path);

// Resolves a request path (the URL's path, percent-encoded as received; query and fragment
// removed) to a table key: the path itself, then path + ".html", then path + "/index.html",
// then the root document "/index.html". Each fallback step is logged at Debug. Nullopt when
// nothing matches.
std::optional<std::string> resolve_asset_key(const EmbeddedAssets& assets, std::string_view path);

// resolve_asset_key + decompression + content type. An entry that fails to decompress is an
// error (a build defect), not a fallback.
std::expected<AssetResponse, std::string> serve_asset(const EmbeddedAssets& assets,
                                                     std::string_view path);

// Whether `a` and `b` share scheme, host and port, both having a host: the one origin test of the
// shell (the asset origin, the calling page's grant, the calling frame).
bool same_origin(const url::Url& a, const url::Url& b);

// The asset a web view asks for at `target`; nothing but a URL on `assets.origin` is served.
std::expected<AssetResponse, std::string> serve_asset(const EmbeddedAssets& assets,
                                                     const url::Url& target);

}  // namespace shell
