/*
 * Makes https requests through a libcurl that is loaded at run time. load_curl fills a table of
 * function pointers once per process, and the rest of the code reaches libcurl through curl(),
 * which gives null when loading failed. http_get and http_download both start from make_handle,
 * which checks headers and proxy and sets the shared options, then add their own write callback
 * and block in easy_perform. The first collects a small body in memory, while the second passes
 * chunks to a sink and reports events. Callbacks stop a transfer by returning 0 and leave a flag
 * that tells the caller why.
 */
#include "shell/updater/http.hpp"

// The calls below go through a table of libcurl's functions, so the compiler's per-option type
// checks (macros around the real functions) do not apply.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>

namespace shell::updater {
namespace {

// libcurl is loaded on the first request rather than with the program: with the libraries it
// brings (TLS, LDAP, SSH, Kerberos) it adds some forty objects to every symbol lookup the
// program's start makes, for a client that is used only when pages ask for updates.
struct Curl {
  // decltype takes the exact signatures from curl.h without using the functions, so the table adds
  // no link-time dependency on libcurl.
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_free) free;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
};

// When `error` is set, `api` may hold null pointers, so callers go through curl() instead of using
// `api` directly.
struct CurlLoad {
  Curl api{};
  std::string error;  // empty when loaded
};

// The static's initializer runs once, even when several threads make their first request together;
// the others wait for it. A failure is kept as well: later calls return the same error without
// trying again.
const CurlLoad& load_curl() {
  static const CurlLoad loaded = [] {
    CurlLoad out;
    // Kept for the life of the process: never closed.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      out.error = std::string("the HTTP library could not be loaded: ") + (why ? why : "unknown error");
      return out;
    }
    // One missing symbol makes the whole library unusable, so a table that passes has no null
    // entry and callers need not test single functions.
    bool complete = true;
    auto bind = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(library, name));
      if (slot == nullptr) complete = false;
    };
    Curl& c = out.api;
    bind(c.global_init, "curl_global_init");
    bind(c.easy_init, "curl_easy_init");
    bind(c.easy_cleanup, "curl_easy_cleanup");
    bind(c.easy_setopt, "curl_easy_setopt");
    bind(c.easy_getinfo, "curl_easy_getinfo");
    bind(c.easy_perform, "curl_easy_perform");
    bind(c.easy_strerror, "curl_easy_strerror");
    bind(c.free, "curl_free");
    bind(c.slist_append, "curl_slist_append");
    bind(c.slist_free_all, "curl_slist_free_all");
    bind(c.url, "curl_url");
    bind(c.url_cleanup, "curl_url_cleanup");
    bind(c.url_get, "curl_url_get");
    bind(c.url_set, "curl_url_set");
    if (!complete) {
      out.error = "the HTTP library lacks functions this client needs";
      return out;
    }
    // Runs inside the static's initializer, so it happens once and before this code creates a
    // handle.
    c.global_init(CURL_GLOBAL_DEFAULT);
    return out;
  }();
  return loaded;
}

// The loaded library, or nullptr (see load_curl().error).
const Curl* curl() {
  const CurlLoad& loaded = load_curl();
  return loaded.error.empty() ? &loaded.api : nullptr;
}

// The deleters use curl() without a null test: a handle or list can exist only if the library
// loaded, and the table then stays for the life of the process. unique_ptr does not call them for
// null.
struct EasyDeleter {
  void operator()(CURL* h) const { curl()->easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl()->slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl()->url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The characters HTTP allows in a header name. Explicit ranges are used, so the result does not
// depend on the locale.
bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// VCHAR or obs-text.
bool is_field_vchar(char c) {
  // Plain char may be signed, and bytes from 0x80 up would then compare as negative numbers.
  const auto u = static_cast<unsigned char>(c);
  return (u > 0x20 && u < 0x7f) || u >= 0x80;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A registered name or an IPv4 address, as the proxy's host.
bool valid_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '-' || c == '_';
  });
}

// Checks the characters between the brackets, not the address's structure; a zone such as "%eth0"
// is refused.
bool valid_ipv6_literal(std::string_view inside) {
  return !inside.empty() && std::all_of(inside.begin(), inside.end(), [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  });
}

// RFC 3986 userinfo: unreserved, percent-encoded, sub-delims and ":".
bool valid_userinfo(std::string_view info) {
  // "@" and "/" are not in the set, so userinfo containing them must have them percent-encoded.
  return std::all_of(info.begin(), info.end(), [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("-._~%!$&'()*+,;=:").find(c) != std::string_view::npos;
  });
}

// Returned by make_handle when libcurl rejects either protocol option, as a library too old to
// know them does.
constexpr std::string_view https_only_unavailable_message =
    "the HTTP library cannot restrict requests to https, so none is made";

// A handle configured with everything common to both request kinds. `error_buffer` must
// outlive the transfer.
std::expected<std::pair<Easy, Slist>, std::string> make_handle(const ClientSettings& client, const std::string& url,
                                                               const RequestOptions& options, std::string_view accept,
                                                               char* error_buffer) {
  const Curl* c = curl();
  if (c == nullptr) return std::unexpected(load_curl().error);
  Easy easy(c->easy_init());
  if (!easy) return std::unexpected("could not create an HTTP request");
  Slist headers;
  auto append = [&](const std::string& line) {
    // slist_append returns the list's head, or null with the old list untouched. Ownership is
    // therefore released only on success: the head is usually the same pointer, and resetting to
    // it without the release would free the list still in use.
    curl_slist* next = c->slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  if (!append("Accept: " + std::string(accept))) return std::unexpected("could not create an HTTP request");
  for (const auto& [name, value] : options.headers) {
    // On failure the name is tested again with an empty value, which is valid, to learn which part
    // was wrong. The name is quoted in the error only when it is itself well formed.
    if (!valid_header(name, value))
      return std::unexpected(valid_header(name, "") ? "invalid value of the request header `" + name + "`"
                                                     : std::string("invalid request header name"));
    // "Name;" is libcurl's way of sending a header with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value))
      return std::unexpected("could not create an HTTP request");
  }
  CURL* h = easy.get();
  // Cleared so that transport_error can tell whether libcurl wrote a message.
  error_buffer[0] = '\0';
  c->easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // The https-only rule rests on these two options, for the request and for every redirect: a
  // library that cannot set them makes no request at all.
  if (c->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") != CURLE_OK ||
      c->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") != CURLE_OK)
    return std::unexpected(std::string(https_only_unavailable_message));
  c->easy_setopt(h, CURLOPT_URL, url.c_str());
  c->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  c->easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for timeouts, which would not suit requests made from worker
  // threads.
  c->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // libcurl keeps the pointer and does not copy the list, which is why the list is returned with
  // the handle: the caller must hold both until the transfer ends.
  c->easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (!client.user_agent.empty())
    c->easy_setopt(h, CURLOPT_USERAGENT, client.user_agent.c_str());  // libcurl copies strings
  // A zero or negative timeout sets no limit on the total time.
  if (options.timeout && options.timeout->count() > 0)
    c->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout->count()));
  // The stall limit holds whatever the page set: a timeout of its own, of zero, or none.
  if (client.stall_timeout.count() > 0) {
    // Together these abort a transfer that stays below 1 byte per second for the given number of
    // seconds, so a slow but moving download may continue.
    c->easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    c->easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(client.stall_timeout.count()));
  }
  // Without a proxy here, libcurl still follows its environment variables, such as https_proxy.
  if (options.proxy) {
    if (!valid_proxy(*options.proxy)) return std::unexpected("invalid proxy URL");
    c->easy_setopt(h, CURLOPT_PROXY, options.proxy->c_str());
  }
  // In builds with test hooks, the given file replaces the system's certificates; clearing CAPATH
  // keeps the default folder from adding others.
  if constexpr (SHELL_TEST_HOOKS != 0) {
    if (client.ca_file) {
      c->easy_setopt(h, CURLOPT_CAINFO, client.ca_file->c_str());
      c->easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
  }
  return std::pair{std::move(easy), std::move(headers)};
}

// Prefers libcurl's detailed message for this transfer and falls back to the general text for the
// code.
std::string transport_error(CURLcode code, const char* error_buffer) {
  return error_buffer[0] ? std::string(error_buffer) : std::string(curl()->easy_strerror(code));
}

bool is_success(long status) { return status >= 200 && status <= 299; }

std::uint64_t package_limit(const ClientSettings& client) {
  return client.max_package_bytes;
}

}  // namespace

// An empty value is allowed, but one that starts or ends with a space or tab is not. Control
// characters are refused, so a value cannot carry a line break and start another header.
bool valid_header(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) return false;
  if (value.empty()) return true;
  if (!is_field_vchar(value.front()) || !is_field_vchar(value.back())) return false;
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return is_field_vchar(c) || c == ' ' || c == '\t'; });
}

bool valid_proxy(std::string_view proxy) {
  std::string_view rest;
  for (std::string_view scheme : {"http://", "https://", "socks5://"}) {
    if (proxy.starts_with(scheme)) rest = proxy.substr(scheme.size());
  }
  if (rest.empty()) return false;
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view after = rest.substr(authority.size());
  if (!after.empty() && after != "/") return false;
  // Splits at the last "@"; an earlier one would end up in the userinfo, where valid_userinfo
  // refuses it.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (!valid_userinfo(authority.substr(0, at))) return false;
    authority.remove_prefix(at + 1);
  }
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = authority.substr(0, colon);
  std::string_view port = authority.substr(colon + 1);
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit))
    return false;
  // At most five digits get this far, so stoi cannot overflow; values such as 0 or 99999 fail the
  // range test.
  const int number = std::stoi(std::string(port));
  if (number < 1 || number > 65535) return false;
  if (host.starts_with('[')) return host.ends_with(']') && valid_ipv6_literal(host.substr(1, host.size() - 2));
  return valid_host_name(host);
}

// Loads the library if no earlier call did; nullopt means that requests can be made.
std::optional<std::string> http_unavailable() {
  const CurlLoad& loaded = load_curl();
  if (loaded.error.empty()) return std::nullopt;
  return loaded.error;
}

std::string default_user_agent(std::string_view name, std::string_view version) {
  return std::string(name) + "/" + std::string(version);
}

// Uses libcurl's own parser, so the answer agrees with how the request will read the URL. With
// flags 0 a URL without a scheme is an error, not a guess. It also answers false when the library
// could not be loaded.
bool uses_https(std::string_view url) {
  const Curl* c = curl();
  if (c == nullptr) return false;
  std::unique_ptr<CURLU, UrlDeleter> handle(c->url());
  if (!handle) return false;
  std::string text(url);
  if (c->url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  if (c->url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  bool https = std::string_view(scheme) == "https";
  // The string belongs to libcurl's allocator, so it is compared first and then released with
  // curl_free.
  c->free(scheme);
  return https;
}

// Returns the body whatever the HTTP status; a 404 is a response here, not an error, and the
// caller must check `status`.
std::expected<HttpResponse, std::string> http_get(const ClientSettings& client, const std::string& url,
                                                  const RequestOptions& options, std::string_view accept) {
  char error_buffer[CURL_ERROR_SIZE];
  auto handle = make_handle(client, url, options, accept, error_buffer);
  if (!handle) return std::unexpected(handle.error());
  struct Sink {
    std::string body;
    std::size_t limit;
    bool too_large = false;
  } sink{{}, client.max_body_bytes};
  CURL* h = handle->first.get();
  curl()->easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl()->easy_setopt(h, CURLOPT_WRITEFUNCTION,
                   +[](char* data, std::size_t, std::size_t n, void* user) noexcept -> std::size_t {
                     auto* s = static_cast<Sink*>(user);
                     // Tested before appending, so the body stays within the limit. Returning 0
                     // for a nonempty chunk makes easy_perform fail with a write error.
                     if (s->body.size() + n > s->limit) {
                       s->too_large = true;
                       return 0;
                     }
                     s->body.append(data, n);
                     return n;
                   });
  CURLcode code = curl()->easy_perform(h);
  // Comes before the test of `code`, which would report the refused chunk as a mere write error.
  if (sink.too_large) return std::unexpected("the response is larger than " + std::to_string(sink.limit) + " bytes");
  if (code != CURLE_OK) return std::unexpected(transport_error(code, error_buffer));
  HttpResponse response;
  curl()->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

// An unknown length is sent as null rather than left out, and "Finished" carries no "data" key.
nlohmann::json to_json(const DownloadEvent& event) {
  struct Visitor {
    nlohmann::json operator()(const DownloadStarted& e) const {
      nlohmann::json length = nullptr;
      if (e.content_length) length = *e.content_length;
      return {{"event", "Started"}, {"data", {{"contentLength", length}}}};
    }
    nlohmann::json operator()(const DownloadProgress& e) const {
      return {{"event", "Progress"}, {"data", {{"chunkLength", e.chunk_length}}}};
    }
    nlohmann::json operator()(const DownloadFinished&) const { return {{"event", "Finished"}}; }
  };
  return std::visit(Visitor{}, event);
}

std::expected<void, std::string> http_download(const ClientSettings& client, const std::string& url,
                                               const RequestOptions& options, const DownloadEventCallback& on_event,
                                               const ChunkSink& sink) {
  char error_buffer[CURL_ERROR_SIZE];
  auto handle = make_handle(client, url, options, "application/octet-stream", error_buffer);
  if (!handle) return std::unexpected(handle.error());
  CURL* h = handle->first.get();
  // Shared with the write callback through its user pointer. The references and the handle stay
  // valid because easy_perform returns before this function does.
  struct State {
    CURL* handle;
    const DownloadEventCallback& on_event;
    const ChunkSink& sink;
    std::uint64_t limit;
    std::uint64_t received = 0;
    bool started = false;
    bool bad_status = false;
    bool too_large = false;
    bool sink_refused = false;
    bool announced_too_large() const {
      // libcurl gives -1 when the server announced no length; then the running count is what
      // enforces the limit.
      curl_off_t length = -1;
      curl()->easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      return length >= 0 && static_cast<std::uint64_t>(length) > limit;
    }
    void start() {
      started = true;
      curl_off_t length = -1;
      curl()->easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      DownloadStarted event;
      if (length >= 0) event.content_length = static_cast<std::uint64_t>(length);
      if (on_event) on_event(event);
    }
  } state{h, on_event, sink, package_limit(client)};
  // libcurl refuses an announced Content-Length over the limit as soon as the headers arrive.
  curl()->easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(state.limit));
  curl()->easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl()->easy_setopt(h, CURLOPT_WRITEFUNCTION,
                   +[](char* data, std::size_t, std::size_t n, void* user) noexcept -> std::size_t {
                     auto* s = static_cast<State*>(user);
                     // The status is judged at the first body bytes, before Started is reported,
                     // so an error page reaches neither the sink nor the events.
                     if (!s->started) {
                       long status = 0;
                       curl()->easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &status);
                       if (!is_success(status)) {
                         s->bad_status = true;
                         return 0;
                       }
                       if (s->announced_too_large()) {
                         s->too_large = true;
                         return 0;
                       }
                       s->start();
                     }
                     // Counted before the sink sees the chunk. With a limit of 100 and 90 bytes
                     // received, a chunk of 20 makes 110 and is refused whole, so the sink gets no
                     // byte past the limit.
                     s->received += n;
                     if (s->received > s->limit) {
                       s->too_large = true;
                       return 0;
                     }
                     if (!s->sink({reinterpret_cast<const std::uint8_t*>(data), n})) {
                       s->sink_refused = true;
                       return 0;
                     }
                     // Reported after the sink accepted the chunk, so progress counts stored
                     // bytes.
                     if (s->on_event) s->on_event(DownloadProgress{n});
                     return n;
                   });
  CURLcode code = curl()->easy_perform(h);
  long status = 0;
  curl()->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The flags are read before the general transport error, since a refused chunk also makes `code`
  // a failure. The second half catches an error status with an empty body, for which the callback
  // did not run.
  if (state.bad_status || (code == CURLE_OK && !is_success(status)))
    return std::unexpected("Download request failed with status: " + std::to_string(status));
  if (state.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected("the update package is larger than " + std::to_string(state.limit) +
                           " bytes");
  if (state.sink_refused) return std::unexpected("could not store the update package");
  if (code != CURLE_OK) return std::unexpected("Download request failed: " + transport_error(code, error_buffer));
  // An empty body does not trigger the callback, so Started is sent here to keep the order
  // Started, then Finished.
  if (!state.started) state.start();
  if (on_event) on_event(DownloadFinished{});
  return {};
}

}  // namespace shell::updater
