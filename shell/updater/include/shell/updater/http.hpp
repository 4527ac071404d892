// The updater's HTTP client (libcurl): HTTPS only, page-supplied headers, timeout and proxy.
// libcurl is loaded on the first call; where it cannot be, requests fail with the reason and
// uses_https() answers false.
//
// Calls block the calling thread until the transfer ends; run them off the main thread. Any
// number of threads may make requests at once (each call has its own handle). Callbacks run on
// the calling thread, during the call, from inside libcurl: they must not throw.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell::updater {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What a page may set on its requests.
struct RequestOptions {
  Headers headers;  // each valid_header
  // The whole request's limit; none or zero: no limit but the client's stall limit, which holds
  // in every case.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;  // a valid_proxy URL
};

// True when `name` is an HTTP field name (a token: letters, digits and !#$%&'*+-.^_`|~) and
// `value` a field value: visible ASCII and bytes from 0x80 up, with spaces and tabs only between
// them, never at either end; so never CR, LF, NUL or another control character.
bool valid_header(std::string_view name, std::string_view value);

// True when `proxy` is "http://", "https://" or "socks5://", optional user information ending in
// "@", a host (a name, an IPv4 address or a bracketed IPv6 address) and an explicit port from 1 to
// 65535, followed by nothing or "/". Messages about a refused proxy never repeat it: its user
// information may hold a password.
bool valid_proxy(std::string_view proxy);

struct ClientSettings {
  // Empty: default_user_agent() of the configuration's name and the running version.
  std::string user_agent;
  // Test hook: trust only this CA bundle. Ignored unless the build has test hooks.
  std::optional<std::string> ca_file;
  // A manifest larger than this is a failed answer.
  std::size_t max_body_bytes = 4u << 20;
  // A package larger than this fails its download: checked against Content-Length before the
  // body and against the bytes received during it. The program sets its limit; 0 refuses every
  // package.
  std::uint64_t max_package_bytes = 0;
  // A request that receives nothing for this long fails, whatever timeout the page set (a
  // low-speed limit, not a wall clock: large packages on slow links still arrive).
  // The program sets it; 0: no such limit.
  std::chrono::seconds stall_timeout{0};
};

// "<name>/<version>": the program's updater name and version.
std::string default_user_agent(std::string_view name, std::string_view version);

// True when `url` parses (as libcurl will request it) and its scheme is https.
bool uses_https(std::string_view url);

// Why no request can be made (libcurl could not be loaded, or lacks what this client needs);
// nullopt when requests can be made.
std::optional<std::string> http_unavailable();

struct HttpResponse {
  long status = 0;
  std::string body;
};

// GET with Accept: `accept`. Transport failures are errors; any HTTP status is a response.
std::expected<HttpResponse, std::string> http_get(const ClientSettings& client, const std::string& url,
                                                  const RequestOptions& options, std::string_view accept);

struct DownloadStarted {
  std::optional<std::uint64_t> content_length;
};
struct DownloadProgress {
  std::size_t chunk_length = 0;
};
struct DownloadFinished {};
using DownloadEvent = std::variant<DownloadStarted, DownloadProgress, DownloadFinished>;

// {"event": "Started", "data": {"contentLength": n | null}}, {"event": "Progress", "data":
// {"chunkLength": n}}, {"event": "Finished"}.
nlohmann::json to_json(const DownloadEvent& event);

using DownloadEventCallback = std::function<void(const DownloadEvent&)>;
// Receives each chunk of the body; returning false aborts the transfer.
using ChunkSink = std::function<bool(std::span<const std::uint8_t>)>;

// Streams the body of a 2xx answer to `sink`, reporting Started, one Progress per chunk and
// Finished. A non-2xx status fails with "Download request failed with status: N" and reports
// nothing; a body over `client.max_package_bytes` fails with "the update package is larger than
// N bytes" (before Started when Content-Length announces it). `on_event` may be empty.
std::expected<void, std::string> http_download(const ClientSettings& client, const std::string& url,
                                               const RequestOptions& options, const DownloadEventCallback& on_event,
                                               const ChunkSink& sink);

}  // namespace shell::updater
