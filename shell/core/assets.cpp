/*
 * Answers a request for an embedded asset with its unpacked bytes and MIME type. A URL comes in
 * through AppState, must share the origin of the assets, and is then reduced to its pathname. That
 * path is percent-decoded and matched to a stored key, with fallbacks, and the Brotli data under
 * the key is decompressed. Failures at these steps travel back as error text in std::expected.
 */
#include <shell/assets.hpp>
#include <shell/origin.hpp>

#include <array>
#include "text.hpp"
#include <utility>

#include <brotli/decode.h>

#include <shell/log.hpp>

#include "app_state.hpp"

namespace shell {
namespace {

constexpr std::string_view log_target = "shell::assets";

// Returns -1 for anything but a hex digit, which percent_decode takes as an invalid escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keys are plain paths; a request path arrives percent-encoded. Invalid escapes stay as they are.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Two characters must follow the percent sign, so a cut-off "%4" at the end is copied as it
    // is. With "%41", hi is 4 and lo is 1, giving 4 * 16 + 1 = 65, the letter A.
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own step passes the percent sign. Output is not scanned
        // again, so "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

}  // namespace

// Accepts exactly one complete stream with nothing after it. The loop is left only by break, so
// each outcome passes the single call that destroys the decoder.
std::expected<std::vector<std::uint8_t>, std::string> brotli_decompress(
    std::span<const std::uint8_t> compressed, std::size_t max_size) {
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (decoder == nullptr) return std::unexpected("brotli: cannot create a decoder");
  std::vector<std::uint8_t> out;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  std::array<std::uint8_t, 16384> buffer{};
  // Stands unless a branch below replaces it, so input that runs out early, empty input included,
  // is reported as truncated.
  std::expected<std::vector<std::uint8_t>, std::string> result =
      std::unexpected("brotli: truncated stream");
  for (;;) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(
        decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
    const std::size_t produced = buffer.size() - available_out;
    // Checked before the append, so out cannot grow past max_size however far a small input
    // expands. Exactly max_size bytes still pass.
    if (out.size() + produced > max_size) {
      result = std::unexpected("brotli: output larger than allowed");
      break;
    }
    out.insert(out.end(), buffer.data(), buffer.data() + produced);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) {
        result = std::unexpected("brotli: trailing bytes after the stream");
      } else {
        result = std::move(out);
      }
      break;
    }
    if (r == BROTLI_DECODER_RESULT_ERROR) {
      result = std::unexpected(text::cat(
          "brotli: ", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder))));
      break;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) break;  // truncated
    // NEEDS_MORE_OUTPUT: loop with a fresh buffer.
  }
  BrotliDecoderDestroyInstance(decoder);
  return result;
}

std::string mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> table{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
      {"xml", "application/xml"},
  }};
  // Only the last path segment is searched, so the dot in "/v1.2/readme" is not taken for the
  // start of an extension.
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  // The table is in lower case; folding ASCII letters lets "LOGO.PNG" match its png entry.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [e, type] : table) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

// The exact path wins. Otherwise "/docs/" is tried as "/docs.html", "/docs/index.html" and last
// "/index.html", so an unknown path gets the root page whenever there is one, and nullopt means
// that even that page is absent.
std::optional<std::string> resolve_asset_key(const EmbeddedAssets& assets, std::string_view path) {
  std::string requested = percent_decode(path);
  if (requested.empty() || requested.front() != '/') requested.insert(requested.begin(), '/');
  if (assets.files.contains(requested)) return requested;

  std::string base = requested;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // For the root, the derived names would be "/.html" and "//index.html"; an empty base leaves
  // just "/index.html".
  if (base == "/") base.clear();

  std::vector<std::string> candidates;
  if (!base.empty()) {
    candidates.push_back(base + ".html");
    candidates.push_back(base + "/index.html");
  }
  candidates.emplace_back("/index.html");
  for (const auto& candidate : candidates) {
    log(LogLevel::debug, log_target,
        text::cat("Asset `", requested, "` not found; fallback to ", candidate));
    if (assets.files.contains(candidate)) return candidate;
  }
  return std::nullopt;
}

std::expected<AssetResponse, std::string> serve_asset(const EmbeddedAssets& assets,
                                                     std::string_view path) {
  auto key = resolve_asset_key(assets, path);
  if (!key) return std::unexpected(text::cat("asset `", path, "` not found"));
  // resolve_asset_key returns only keys it has found in files, so find cannot give end() here.
  const auto& stored = assets.files.find(*key)->second;
  auto body = brotli_decompress(stored);
  if (!body) return std::unexpected(text::cat("asset `", *key, "`: ", body.error()));
  return AssetResponse{*key, mime_type_for(*key), std::move(*body)};
}

// URLs without a host never match, not even when their origins compare equal.
bool same_origin(const url::Url& a, const url::Url& b) {
  return a.has_host() && b.has_host() && origin_of(a) == origin_of(b);
}

std::expected<AssetResponse, std::string> detail::AppState::serve_asset(
    const url::Url& target) const {
  // The shell:: prefix is needed: inside the member function, the plain name would find the member
  // and hide the free functions.
  return shell::serve_asset(ctx.assets, target);
}

std::expected<AssetResponse, std::string> serve_asset(const EmbeddedAssets& assets,
                                                     const url::Url& target) {
  const auto origin = url::Url::parse(assets.origin);
  // An assets.origin that does not parse refuses every target.
  if (!origin || !same_origin(target, *origin)) {
    return std::unexpected(text::cat("`", target.href(), "` is not an asset"));
  }
  return serve_asset(assets, target.pathname());
}

}  // namespace shell
