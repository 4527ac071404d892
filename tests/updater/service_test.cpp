#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <vornix/build_settings.hpp>

#include "shell/updater/updater.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace su = shell::updater;
using json = nlohmann::json;

// One loopback HTTPS server, one release key and a few packages signed by the minisign tool,
// shared by the whole suite.
class UpdaterService : public testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = new updater_test::TempDir;
    fs::create_directories(dir->path() / "server");
    server = new updater_test::UpdateServer(dir->path() / "server");
    key = updater_test::generate_key(dir->path(), "release");
    other_key = updater_test::generate_key(dir->path(), "other");

    // The release: a tar.gz of a whole application folder, made by tar, whose program carries
    // the release's version in its package marker.
    auto tree = dir->path() / "release";
    fs::create_directories(tree);
    updater_test::write_text(tree / "zel-hub-desktop",
                             updater_test::marked_program("program 0.1.8", "0.1.8"));
    fs::permissions(tree / "zel-hub-desktop", fs::perms(0755));
    updater_test::write_text(tree / "readme.txt", std::string(200000, 'r'));
    package = dir->path() / "app.tar.gz";
    updater_test::run("tar -C " + updater_test::quote(tree) + " -czf " + updater_test::quote(package) + " .");
    signature = updater_test::base64(updater_test::sign(key, package));

    // An older release, correctly signed: what a replayed manifest could point at.
    auto old_tree = dir->path() / "old-release";
    fs::create_directories(old_tree);
    updater_test::write_text(old_tree / "zel-hub-desktop",
                             updater_test::marked_program("program 0.1.6", "0.1.6"));
    fs::permissions(old_tree / "zel-hub-desktop", fs::perms(0755));
    old_package = dir->path() / "old.tar.gz";
    updater_test::run("tar -C " + updater_test::quote(old_tree) + " -czf " +
                      updater_test::quote(old_package) + " .");
    old_signature = updater_test::base64(updater_test::sign(key, old_package));
    legacy_signature = updater_test::base64(updater_test::sign(key, package, /*legacy=*/true));
    other_signature = updater_test::base64(updater_test::sign(other_key, package));

    std::string bytes = updater_test::read_text(package);
    bytes[bytes.size() / 2] ^= 0x01;
    tampered = dir->path() / "tampered.tar.gz";
    updater_test::write_text(tampered, bytes);

    // Signed releases built for another machine: marked for aarch64, and marked for this
    // machine but holding an AArch64 program.
    auto foreign = [&](const std::string& name, const std::string& target, unsigned machine) {
      auto foreign_tree = dir->path() / name;
      fs::create_directories(foreign_tree);
      updater_test::write_text(
          foreign_tree / "zel-hub-desktop",
          updater_test::marked_program("program 0.1.8", "0.1.8", "", target, machine));
      fs::permissions(foreign_tree / "zel-hub-desktop", fs::perms(0755));
      auto archive = dir->path() / (name + ".tar.gz");
      updater_test::run("tar -C " + updater_test::quote(foreign_tree) + " -czf " +
                        updater_test::quote(archive) + " .");
      return std::pair{archive, updater_test::base64(updater_test::sign(key, archive))};
    };
    std::tie(aarch64_package, aarch64_signature) = foreign("aarch64", "linux-aarch64", 183);
    std::tie(foreign_machine_package, foreign_machine_signature) =
        foreign("foreign-machine", "linux-x86_64", 183);

    auto empty_tree = dir->path() / "empty";
    fs::create_directories(empty_tree / "share");
    no_program = dir->path() / "no-program.tar.gz";
    updater_test::run("tar -C " + updater_test::quote(empty_tree) + " -czf " + updater_test::quote(no_program) + " .");
    no_program_signature = updater_test::base64(updater_test::sign(key, no_program));
  }
  static void TearDownTestSuite() {
    delete server;
    delete dir;
  }

  void SetUp() override { fs::remove(dir->path() / "server/requests.jsonl"); }

  static su::UpdaterConfig config(std::vector<std::string> endpoints = {server->url("/updates/stable")}) {
    su::UpdaterConfig c;
    c.endpoints = std::move(endpoints);
    c.pubkey = key.pubkey_base64();
    c.current_version = *su::Version::parse("0.1.7");
    c.os = "linux";
    c.arch = "x86_64";
    c.bundle_type = "deb";
    c.package_kind = updater_test::package_kind();
    c.user_agent_name = std::string(build::updater_user_agent);
    c.client.ca_file = server->ca_file();
    c.client.max_package_bytes = build::update_max_package_bytes;
    c.client.stall_timeout = std::chrono::seconds(build::update_stall_seconds);
    return c;
  }

  static json manifest(const std::string& version, const std::string& sig, const std::string& path = "/app.tar.gz") {
    return {{"version", version},
            {"notes", "What's new"},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms",
             {{"linux-x86_64-deb", {{"url", server->url(path)}, {"signature", sig}}},
              {"linux-x86_64", {{"url", server->url("/generic.tar.gz")}, {"signature", sig}}}}}};
  }
  static json ok(const json& body) { return {{"status", 200}, {"body", body.dump()}}; }
  static json file(const fs::path& path, bool chunked = false) {
    return {{"status", 200}, {"file", path.string()}, {"chunked", chunked}};
  }

  static su::Update update_for(const std::string& path, const std::string& sig) {
    su::Update u;
    u.current_version = *su::Version::parse("0.1.7");
    u.version = *su::Version::parse("0.1.8");
    u.package = {server->url(path), sig};
    return u;
  }

  static inline updater_test::TempDir* dir;
  static inline updater_test::UpdateServer* server;
  static inline updater_test::KeyPair key, other_key;
  static inline fs::path package, tampered, no_program, old_package, aarch64_package,
      foreign_machine_package;
  static inline std::string signature, legacy_signature, other_signature, no_program_signature,
      old_signature, aarch64_signature, foreign_machine_signature;
};

// ---- Check -------------------------------------------------------------------------------

TEST_F(UpdaterService, NoContentMeansNoUpdate) {
  server->set_routes({{"/updates/stable", {{"status", 204}}}});
  auto result = su::check(config(), {});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->has_value());
}

TEST_F(UpdaterService, SameOrOlderVersionMeansNoUpdate) {
  for (const char* version : {"0.1.7", "0.1.6+build.9", "0.1.6", "0.1.7-rc.1"}) {
    server->set_routes({{"/updates/stable", ok(manifest(version, signature))}});
    auto result = su::check(config(), {});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(result->has_value()) << version;
  }
}

TEST_F(UpdaterService, NewerBuildOfTheSameVersionIsAnUpdate) {
  server->set_routes({{"/updates/stable", ok(manifest("0.1.7+2", signature))}});
  auto result = su::check(config(), {});
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->version.to_string(), "0.1.7+2");
}

TEST_F(UpdaterService, NewerPreReleaseIsAnUpdate) {
  json body = manifest("0.1.8-beta.1", signature);
  server->set_routes({{"/updates/stable", ok(body)}});
  auto result = su::check(config(), {});
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->has_value());
  const su::Update& update = **result;
  EXPECT_EQ(update.package.url, server->url("/app.tar.gz"));  // the package kind's key first
  EXPECT_EQ(update.to_json(3), (json{{"rid", 3},
                                      {"currentVersion", "0.1.7"},
                                      {"version", "0.1.8-beta.1"},
                                      {"date", "2026-12-01T10:00:00Z"},
                                      {"body", "What's new"},
                                      {"rawJson", body}}));
}

TEST_F(UpdaterService, RequestCarriesAgentHeadersAndPlaceholders) {
  server->set_routes({{"/u/linux/x86_64/deb/0.1.7", {{"status", 204}}}});
  su::CheckOptions options;
  options.request.headers = {{"X-Channel", "stable"}, {"Authorization", "Bearer t"}};
  auto result = su::check(config({server->url("/u/{{target}}/%7B%7Barch%7D%7D/{{bundle_type}}/{{current_version}}")}),
                          options);
  ASSERT_TRUE(result.has_value()) << result.error();
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/u/linux/x86_64/deb/0.1.7");
  EXPECT_EQ(requests[0]["headers"]["user-agent"], "vornix-hub-updater/0.1.7");
  EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(requests[0]["headers"]["x-channel"], "stable");
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer t");
}

TEST_F(UpdaterService, HeaderInjectionIsRefused) {
  su::CheckOptions options;
  options.request.headers = {{"X-A", "1\r\nX-Injected: 2"}};
  auto result = su::check(config(), options);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(server->requests().empty());
}

TEST(UpdaterHttp, HeaderRules) {
  for (auto [name, value] : std::initializer_list<std::pair<const char*, std::string>>{
           {"X-Channel", "stable"}, {"Authorization", "Bearer a.b-c"}, {"X-Empty", ""},
           {"X-Inner-Space", "a b\tc"}, {"X-Obs", "caf\xc3\xa9"}, {"!#$%&'*+-.^_`|~", "v"}})
    EXPECT_TRUE(su::valid_header(name, value)) << name;
  for (auto [name, value] : std::initializer_list<std::pair<const char*, std::string>>{
           {"", "v"}, {"X A", "v"}, {"X:A", "v"}, {"X-\xc3\xa9", "v"}, {"X-A\r\n", "v"},
           {"X-A", "1\r\nX-B: 2"}, {"X-A", "1\n"}, {"X-A", std::string("a\0b", 3)},
           {"X-A", " leading"}, {"X-A", "trailing\t"}, {"X-A", "del\x7f"}, {"X-A", "bell\x07"}})
    EXPECT_FALSE(su::valid_header(name, value)) << name << ": " << value;
}

TEST(UpdaterHttp, ProxyRules) {
  for (const char* proxy :
       {"http://proxy.example:3128", "https://proxy.example:443/", "socks5://127.0.0.1:1080",
        "http://user:p%40ss@proxy.example:8080", "http://[::1]:3128", "socks5://a_b.example:1"})
    EXPECT_TRUE(su::valid_proxy(proxy)) << proxy;
  for (const char* proxy :
       {"", "proxy.example:3128", "http://proxy.example", "http://proxy.example:", "http://:3128",
        "ftp://proxy.example:21", "socks4://proxy.example:1080", "HTTP://proxy.example:3128",
        "http://proxy.example:0", "http://proxy.example:65536", "http://proxy.example:80x",
        "http://proxy.example:3128/path", "http://proxy.example:3128?x", "http://proxy.example:3128#x",
        "http://pro xy.example:3128", "http://proxy.example:3128\r\nX: y", "http://u s@proxy:1",
        "http://[::1:3128", "http://-proxy:3128", "file:///etc/passwd"})
    EXPECT_FALSE(su::valid_proxy(proxy)) << proxy;
}

TEST_F(UpdaterService, FailedEndpointsFallThroughInOrder) {
  json bad_date = manifest("0.1.8", signature);
  bad_date["pub_date"] = "yesterday";
  server->set_routes({{"/a", {{"status", 500}, {"body", "{}"}}},
                      {"/b", {{"status", 200}, {"body", "<html>not json</html>"}}},
                      {"/c", ok(bad_date)},
                      {"/redirect", {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/x"}}}}},
                      {"/good", ok(manifest("0.2.0", signature))}});
  std::vector<std::string> failing = {server->url("/a"), server->url("/b"), server->url("/c"),
                                      server->url("/redirect"), server->url("/missing")};
  auto all_failed = su::check(config(failing), {});
  ASSERT_FALSE(all_failed.has_value());
  EXPECT_EQ(all_failed.error(), "Could not fetch a valid release JSON from the remote");
  EXPECT_EQ(server->requests().size(), failing.size());

  failing.push_back(server->url("/good"));
  auto found = su::check(config(failing), {});
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version.to_string(), "0.2.0");
}

TEST_F(UpdaterService, EndpointMustUseHttps) {
  std::string plain = "http://127.0.0.1:" + std::to_string(server->https_port()) + "/updates/stable";
  for (const auto& endpoints : {std::vector<std::string>{plain}, {server->url("/updates/stable"), plain},
                                std::vector<std::string>{"HTTP://127.0.0.1/x"}, {"ftp://127.0.0.1/x"}, {"no url"}}) {
    auto result = su::check(config(endpoints), {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "The configured updater endpoint must use a secure protocol like `https`.");
  }
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(UpdaterService, UntrustedCertificateFails) {
  server->set_routes({{"/updates/stable", ok(manifest("0.2.0", signature))}});
  // Without the test authority the system's store decides, and it does not know this server.
  auto c = config();
  c.client.ca_file.reset();
  auto result = su::check(c, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Could not fetch a valid release JSON from the remote");
}

TEST_F(UpdaterService, PlatformChoiceErrors) {
  json body = manifest("0.2.0", signature);
  server->set_routes({{"/updates/stable", ok(body)}});
  su::CheckOptions named;
  named.target = "linux-aarch64";
  auto missing = su::check(config(), named);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "the platform `linux-aarch64` was not found in the response `platforms` object");

  named.target = "linux-x86_64";
  auto chosen = su::check(config(), named);
  ASSERT_TRUE(chosen.has_value() && chosen->has_value());
  EXPECT_EQ((*chosen)->package.url, server->url("/generic.tar.gz"));

  auto c = config();
  c.arch = "aarch64";
  auto none = su::check(c, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(),
            "None of the fallback platforms `[\"linux-aarch64-deb\", \"linux-aarch64\"]` were found in the response "
            "`platforms` object");
}

TEST_F(UpdaterService, ProxyAndTimeoutComeFromThePage) {
  server->set_routes({{"/updates/stable", ok(manifest("0.2.0", signature))},
                      {"/slow", {{"status", 204}, {"delay", 2}}}});
  // A .test name resolves nowhere: only the page's proxy can reach it.
  std::string via_proxy = "https://updates.vornix.test:" + std::to_string(server->https_port()) + "/updates/stable";
  su::CheckOptions options;
  options.request.proxy = server->proxy();
  auto proxied = su::check(config({via_proxy}), options);
  ASSERT_TRUE(proxied.has_value()) << proxied.error();
  EXPECT_TRUE(proxied->has_value());
  EXPECT_FALSE(su::check(config({via_proxy}), {}).has_value());

  su::CheckOptions quick;
  quick.request.timeout = std::chrono::milliseconds(300);
  auto timed_out = su::check(config({server->url("/slow")}), quick);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), "Could not fetch a valid release JSON from the remote");
}

// ---- Download ----------------------------------------------------------------------------

TEST_F(UpdaterService, DownloadReportsEventsAndVerifies) {
  for (bool chunked : {false, true}) {
    server->set_routes({{"/app.tar.gz", file(package, chunked)}});
    std::vector<json> events;
    auto downloaded = su::download(config(), update_for("/app.tar.gz", signature), {},
                                   [&](const su::DownloadEvent& e) { events.push_back(su::to_json(e)); }, dir->path());
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
    auto size = fs::file_size(package);
    EXPECT_EQ(downloaded->size(), size);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), (json{{"event", "Started"}, {"data", {{"contentLength", chunked ? json() : json(size)}}}}));
    EXPECT_EQ(events.back(), (json{{"event", "Finished"}}));
    std::uint64_t received = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      ASSERT_EQ(events[i]["event"], "Progress");
      received += events[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(received, size);
    auto request = server->requests().back();
    EXPECT_EQ(request["headers"]["accept"], "application/octet-stream");
  }
}

struct DownloadCase {
  const char* name;
  const char* route;  // "package", "tampered", "missing"
  const char* signature;  // "prehashed", "legacy", "other", "garbage"
  bool https;
  const char* error;  // nullptr: succeeds
};

void PrintTo(const DownloadCase& c, std::ostream* os) { *os << c.name; }

class UpdaterServiceDownload : public UpdaterService, public testing::WithParamInterface<DownloadCase> {};

TEST_P(UpdaterServiceDownload, Outcome) {
  const DownloadCase& c = GetParam();
  server->set_routes({{"/package", file(package)}, {"/tampered", file(tampered)}});
  std::string sig = std::string(c.signature) == "prehashed" ? signature
                    : std::string(c.signature) == "legacy"  ? legacy_signature
                    : std::string(c.signature) == "other"   ? other_signature
                                                            : std::string("@@not base64@@");
  su::Update update = update_for(std::string("/") + c.route, sig);
  if (!c.https) update.package.url = "http://127.0.0.1:" + std::to_string(server->https_port()) + "/package";
  int events = 0;
  auto result = su::download(config(), update, {}, [&](const su::DownloadEvent&) { ++events; }, dir->path());
  if (!c.error) {
    EXPECT_TRUE(result.has_value()) << result.error();
    return;
  }
  ASSERT_FALSE(result.has_value());
  std::string expected = c.error;
  if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, update.package.url);
  EXPECT_EQ(result.error(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdaterServiceDownload,
    testing::Values(
        DownloadCase{"legacy_signature", "package", "legacy", true, nullptr},
        DownloadCase{"one_byte_off", "tampered", "prehashed", true, "The signature verification failed"},
        DownloadCase{"one_byte_off_legacy", "tampered", "legacy", true, "The signature verification failed"},
        DownloadCase{"other_key", "package", "other", true,
                     "The signature was created with a different key than the one provided"},
        DownloadCase{"undecodable_signature", "package", "garbage", true,
                     "the update signature could not be decoded: it must be the Base64 encoding of a minisign "
                     "signature file"},
        DownloadCase{"not_found", "missing", "prehashed", true, "Download request failed with status: 404"},
        DownloadCase{"plain_http", "package", "prehashed", false,
                     "the update download URL {} does not use the `https` protocol"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterService, FailedStatusSendsNoEvents) {
  server->set_routes({{"/gone", {{"status", 410}, {"body", "gone"}}}});
  int events = 0;
  auto result = su::download(config(), update_for("/gone", signature), {},
                             [&](const su::DownloadEvent&) { ++events; }, dir->path());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Download request failed with status: 410");
  EXPECT_EQ(events, 0);
}

// ---- Download limits -----------------------------------------------------------------------

// Over the size limit: refused from Content-Length before the body, or from the bytes received
// when no length is announced; nothing is reported as started and no file is left.
TEST_F(UpdaterService, PackageOverTheLimitIsRefused) {
  auto size = fs::file_size(package);
  auto c = config();
  c.client.max_package_bytes = size - 1;
  updater_test::TempDir downloads;
  const std::string error =
      "the update package is larger than " + std::to_string(size - 1) + " bytes";
  for (bool chunked : {false, true}) {
    server->set_routes({{"/app.tar.gz", file(package, chunked)}});
    std::vector<json> events;
    auto result = su::download(
        c, update_for("/app.tar.gz", signature), {},
        [&](const su::DownloadEvent& e) { events.push_back(su::to_json(e)); }, downloads.path());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), error);
    if (!chunked) {
      EXPECT_TRUE(events.empty());
    }
    EXPECT_TRUE(events.empty() || events.back()["event"] != "Finished");
    EXPECT_TRUE(fs::is_empty(downloads.path()));
  }
  // An announced length far beyond the limit fails at once, before any byte of the body.
  server->set_routes(
      {{"/huge", {{"status", 200}, {"body", "x"}, {"content_length", 1ull << 40}, {"stall", 30}}}});
  int events = 0;
  auto huge = su::download(
      config(), update_for("/huge", signature), {}, [&](const su::DownloadEvent&) { ++events; },
      downloads.path());
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), "the update package is larger than " +
                              std::to_string(build::update_max_package_bytes) + " bytes");
  EXPECT_EQ(events, 0);
  // The limit is the build's generous multiple of a package, not a page's choice.
  EXPECT_GE(build::update_max_package_bytes, 64ull << 20);
}

// A server that stops sending fails the download after the stall time when the page gave no
// timeout; a page's own timeout is a wall clock.
TEST_F(UpdaterService, ServerThatStopsSendingFails) {
  // The package is announced larger than it is: after its bytes, the server sends nothing.
  server->set_routes({{"/stalls",
                       {{"status", 200},
                        {"file", package.string()},
                        {"content_length", fs::file_size(package) + 1000},
                        {"stall", 30}}}});
  auto c = config();
  c.client.stall_timeout = std::chrono::seconds(1);
  auto result = su::download(c, update_for("/stalls", signature), {}, {}, dir->path());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Download request failed: ")) << result.error();
  EXPECT_NE(result.error().find("too slow"), std::string::npos) << result.error();

  su::RequestOptions page;
  page.timeout = std::chrono::milliseconds(1500);
  auto timed = su::download(config(), update_for("/stalls", signature), page, {}, dir->path());
  ASSERT_FALSE(timed.has_value());
  EXPECT_NE(timed.error().find("timed out"), std::string::npos) << timed.error();
  EXPECT_GT(build::update_stall_seconds, 0u);

  // A page's timeout of zero, or one far beyond the stall time, lifts nothing: the stall limit
  // still ends the transfer.
  for (auto ms : {0, 600000}) {
    page.timeout = std::chrono::milliseconds(ms);
    auto stalled = su::download(c, update_for("/stalls", signature), page, {}, dir->path());
    ASSERT_FALSE(stalled.has_value()) << ms;
    EXPECT_NE(stalled.error().find("too slow"), std::string::npos) << stalled.error();
  }
}

// A redirect to plain http is never followed, although a live listener there would answer
// with a valid manifest and the signed package.
TEST_F(UpdaterService, RedirectToPlainHttpFails) {
  server->set_routes(
      {{"/updates/stable",
        {{"status", 302}, {"headers", {{"Location", server->http_url("/plain/manifest")}}}}},
       {"/app.tar.gz",
        {{"status", 302}, {"headers", {{"Location", server->http_url("/plain/package")}}}}},
       {"/plain/manifest", ok(manifest("0.1.8", signature))},
       {"/plain/package", file(package)}});
  auto checked = su::check(config(), {});
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), su::no_valid_release_message);
  auto downloaded =
      su::download(config(), update_for("/app.tar.gz", signature), {}, {}, dir->path());
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_TRUE(downloaded.error().starts_with("Download request failed: ")) << downloaded.error();
  for (const auto& request : server->requests()) EXPECT_EQ(request["scheme"], "https") << request;
  // The listener is live: a plain request reaches it (the updater's client never makes one).
  updater_test::run(
      "/usr/bin/python3 -c 'import sys, urllib.request; "
      "urllib.request.urlopen(sys.argv[1]).read()' " +
      updater_test::quote(server->http_url("/plain/manifest")));
  EXPECT_EQ(server->requests().back()["scheme"], "http");
}

// Without HOME the package goes to the private runtime folder, never to a shared one.
TEST_F(UpdaterService, DownloadFolderIsPrivate) {
  struct Env {
    const char* name;
    std::optional<std::string> saved;
  };
  std::vector<Env> env = {{"XDG_CACHE_HOME", {}}, {"HOME", {}}, {"XDG_RUNTIME_DIR", {}}};
  for (auto& e : env)
    if (const char* v = std::getenv(e.name)) e.saved = v;
  for (auto& e : env) unsetenv(e.name);

  const std::string id(build::identifier);
  auto none = su::default_download_directory(id);
  ASSERT_FALSE(none.has_value()) << *none;
  EXPECT_EQ(none.error(),
            "no private folder for the update package: neither HOME nor XDG_RUNTIME_DIR is set");

  updater_test::TempDir runtime;
  fs::permissions(runtime.path(), fs::perms(0700));
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  auto chosen = su::default_download_directory(id);
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(chosen->parent_path().parent_path(), runtime.path());
  fs::permissions(runtime.path(), fs::perms(0777));  // shared: not used
  EXPECT_FALSE(su::default_download_directory(id).has_value());

  for (auto& e : env) {
    if (e.saved)
      setenv(e.name, e.saved->c_str(), 1);
    else
      unsetenv(e.name);
  }
}

// ---- Install -----------------------------------------------------------------------------

// An installed application folder as packaging ships it: the program (0.1.7) and the update
// helper side by side.
class UpdaterServiceInstall : public UpdaterService {
protected:
  void SetUp() override {
    UpdaterService::SetUp();
    fs::permissions(work.path(), fs::perms(0755));
    app = work / "Vornix Hub";
    fs::create_directories(app);
    fs::permissions(app, fs::perms(0755));
    updater_test::write_text(app / "zel-hub-desktop",
                             updater_test::marked_program("program 0.1.7", "0.1.7"));
    fs::permissions(app / "zel-hub-desktop", fs::perms(0755));
    options.target = {app, "zel-hub-desktop"};
    options.helper = app / "zel-hub-update-helper";
  }

  // The helper, copied into the application folder: it acts on the folder it is in.
  void install_helper() { fs::copy_file(VORNIX_UPDATE_HELPER, options.helper); }

  su::DownloadedPackage open_package(const fs::path& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return su::DownloadedPackage(fd, fs::file_size(path));
  }

  // A stand-in for pkexec: a script that runs the helper as this user, or answers like pkexec
  // when the request is dismissed or refused.
  std::string fake_pkexec(const std::string& body) {
    auto script = work / "fake-pkexec";
    updater_test::write_text(script, "#!/bin/sh\n" + body + "\n");
    fs::permissions(script, fs::perms(0755));
    return script.string();
  }

  std::string program() { return updater_test::program_text(app / "zel-hub-desktop"); }

  // An installation of the folder kind (a .deb installation is dpkg's, see deb_test.cpp).
  static su::UpdaterConfig folder_config() {
    auto c = config();
    c.bundle_type = "app";
    return c;
  }

  updater_test::TempDir work;
  fs::path app;
  su::InstallOptions options;
};

TEST_F(UpdaterServiceInstall, DownloadThenInstallInPlace) {
  server->set_routes({{"/app.tar.gz", file(package)}});
  su::Update update = update_for("/app.tar.gz", signature);
  auto downloaded = su::download(config(), update, {}, {}, dir->path());
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
  options.in_place = true;
  auto installed = su::install(folder_config(), update, *downloaded, options);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(program(), "program 0.1.8");
  EXPECT_EQ(fs::file_size(app / "readme.txt"), 200000u);
}

// A manifest that announces 0.2.0 and points at the signed package of 0.1.6.
TEST_F(UpdaterServiceInstall, ReplayedOlderPackageIsRefused) {
  su::Update update = update_for("/old.tar.gz", old_signature);
  update.version = *su::Version::parse("0.2.0");
  options.in_place = true;
  auto installed = su::install(folder_config(), update, open_package(old_package), options);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(),
            "the update package holds version 0.1.6, not the release's version 0.2.0");
  EXPECT_EQ(program(), "program 0.1.7");
}

// The running version stays 0.1.7 until a restart; the installed one does not.
TEST_F(UpdaterServiceInstall, SecondInstallWithoutARestartIsMeasuredAgainstTheFirst) {
  options.in_place = true;
  su::Update newer = update_for("/app.tar.gz", signature);
  auto first = su::install(folder_config(), newer, open_package(package), options);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ(program(), "program 0.1.8");

  su::Update again = update_for("/app.tar.gz", signature);
  auto second = su::install(folder_config(), again, open_package(package), options);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(),
            "the update package's version 0.1.8 is not newer than the installed version 0.1.8");
  EXPECT_EQ(program(), "program 0.1.8");
}

TEST_F(UpdaterServiceInstall, PackageForAnotherMachineIsRefusedInPlace) {
  options.in_place = true;
  struct Case {
    fs::path package;
    std::string signature;
    std::string error;
  };
  for (const auto& c : {Case{aarch64_package, aarch64_signature,
                             "the update package is built for linux-aarch64, not linux-x86_64"},
                        Case{foreign_machine_package, foreign_machine_signature,
                             "the update package's program is built for aarch64, not x86_64"}}) {
    auto installed =
        su::install(folder_config(), update_for("/x", c.signature), open_package(c.package), options);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(program(), "program 0.1.7");
  }
}

TEST_F(UpdaterServiceInstall, RunningProgramsInstallation) {
  auto current = su::current_install_options(build::helper_file_name);
  ASSERT_TRUE(current.has_value()) << current.error();
  fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(current->target.app_dir / current->target.executable, self);
  EXPECT_EQ(current->helper, self.parent_path() / build::helper_file_name);
  EXPECT_TRUE(fs::exists(current->helper));  // built beside the tests, as packaging ships it
}

TEST_F(UpdaterServiceInstall, TamperedPackageIsRefusedAtInstall) {
  auto installed = su::install(folder_config(), update_for("/app.tar.gz", signature), open_package(tampered), options);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), "The signature verification failed");
  EXPECT_EQ(program(), "program 0.1.7");
}

struct ElevationCase {
  const char* name;
  const char* script;  // empty: no such program
  bool program_in_package;
  const char* error;  // nullptr: installs
};

void PrintTo(const ElevationCase& c, std::ostream* os) { *os << c.name; }

class UpdaterServiceElevated : public UpdaterServiceInstall, public testing::WithParamInterface<ElevationCase> {};

TEST_P(UpdaterServiceElevated, Outcome) {
  const ElevationCase& c = GetParam();
  if (geteuid() != 0 && std::string(c.script) == "exec \"$@\"")
    GTEST_SKIP()
        << "the helper installs only into root's folders: run the tests as root to cover it";
  install_helper();
  options.in_place = false;
  options.authorization = "app.vornix.hub.desktop.update";
  options.elevate_command = {*c.script ? fake_pkexec(c.script) : (work / "no-pkexec").string()};
  auto pkg = c.program_in_package ? package : no_program;
  auto sig = c.program_in_package ? signature : no_program_signature;
  auto installed = su::install(folder_config(), update_for("/x", sig), open_package(pkg), options);
  if (!c.error) {
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(program(), "program 0.1.8");
    return;
  }
  ASSERT_FALSE(installed.has_value());
  EXPECT_NE(installed.error().find(c.error), std::string::npos) << installed.error();
  EXPECT_EQ(program(), "program 0.1.7");
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdaterServiceElevated,
    testing::Values(ElevationCase{"granted", "exec \"$@\"", true, nullptr},
                    ElevationCase{"dismissed", "exit 126", true,
                                  "the request for administrator rights was refused"},
                    ElevationCase{"not_authorized", "exit 127", true,
                                  "administrator rights could not be obtained for "
                                  "app.vornix.hub.desktop.update"},
                    // pkexec's own words, as it says them with no desktop agent to ask.
                    ElevationCase{"no_agent",
                                  "echo 'Error executing command as another user: No "
                                  "authentication agent found.' >&2; exit 127",
                                  true,
                                  "administrator rights could not be obtained for "
                                  "app.vornix.hub.desktop.update: no authentication agent found"},
                    ElevationCase{"refused_by_policy",
                                  "printf 'Error executing command as another user: Not "
                                  "authorized\\n\\nThis incident has been reported.\\n' >&2; exit 127",
                                  true,
                                  "administrator rights could not be obtained for "
                                  "app.vornix.hub.desktop.update: not authorized"},
                    ElevationCase{"no_pkexec", "", true, "could not ask for administrator rights"},
                    ElevationCase{"helper_failure_is_reported", "exec \"$@\"", false,
                                  "the update package does not contain zel-hub-desktop"}),
    [](const auto& info) { return std::string(info.param.name); });

// The helper run directly as root, as a local user allowed through polkit could run it: it
// trusts nothing it is handed but the signature and the release's version, and refuses what
// would give that user more than the update.
class UpdaterHelper : public UpdaterServiceInstall {
protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "the helper acts only as root on root's folders: run the tests as root";
    UpdaterServiceInstall::SetUp();
    install_helper();
  }

  // Runs the helper with `args` and the package on its input (a shell redirection); returns
  // its exit status and standard error.
  std::pair<int, std::string> run_helper(const std::string& args, const std::string& input) {
    std::string command = updater_test::quote(options.helper) + " install " + args + " --pubkey " +
                          key.pubkey_base64() + " " + input + " 2>" +
                          updater_test::quote(work / "err");
    int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, updater_test::read_text(work / "err")};
  }
};

TEST_F(UpdaterHelper, InstallsTheNewerSignedRelease) {
  auto [status, err] = run_helper("--signature " + signature + " --version 0.1.8",
                                  "<" + updater_test::quote(package));
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(program(), "program 0.1.8");
  struct stat st {};
  ASSERT_EQ(stat(app.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Under pkexec the caller is another user: a test build's helper then takes no key from it.
TEST_F(UpdaterHelper, KeyFromACallerUnderPkexecIsRefused) {
  ASSERT_EQ(setenv("PKEXEC_UID", "65534", 1), 0);
  auto [status, err] = run_helper("--signature " + signature + " --version 0.1.8",
                                  "<" + updater_test::quote(package));
  unsetenv("PKEXEC_UID");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "a key from the caller is taken only from root\n");
  EXPECT_EQ(program(), "program 0.1.7");
}

// Test builds only: under pkexec the caller's key counts when it is the key that root pinned in
// the application folder, in a file only root can change.
struct PinnedKeyCase {
  const char* name;
  bool other_key;  // the pinned key is not the caller's
  fs::perms mode;
  bool installs;
};

void PrintTo(const PinnedKeyCase& c, std::ostream* os) { *os << c.name; }

class UpdaterHelperPinnedKey : public UpdaterHelper,
                               public testing::WithParamInterface<PinnedKeyCase> {};

TEST_P(UpdaterHelperPinnedKey, UnderPkexec) {
  const PinnedKeyCase& c = GetParam();
  updater_test::write_text(app / "test-update-pubkey",
                           (c.other_key ? other_key : key).pubkey_base64() + "\n");
  fs::permissions(app / "test-update-pubkey", c.mode);
  ASSERT_EQ(setenv("PKEXEC_UID", "65534", 1), 0);
  auto [status, err] = run_helper("--signature " + signature + " --version 0.1.8",
                                  "<" + updater_test::quote(package));
  unsetenv("PKEXEC_UID");
  if (c.installs) {
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(program(), "program 0.1.8");
    return;
  }
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "a key from the caller is taken only from root\n");
  EXPECT_EQ(program(), "program 0.1.7");
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdaterHelperPinnedKey,
    testing::Values(PinnedKeyCase{"same_key", false, fs::perms(0644), true},
                    PinnedKeyCase{"other_key", true, fs::perms(0644), false},
                    PinnedKeyCase{"group_writable_file", false, fs::perms(0664), false}),
    [](const auto& info) { return std::string(info.param.name); });

struct HelperCase {
  const char* name;
  const char* args;   // "@SIG@", "@OLD_SIG@" stand for the signatures
  const char* input;  // "@PACKAGE@", "@OLD@", "@TAMPERED@" stand for the packages
  std::function<void(const fs::path& app)> prepare;
  std::string error;  // the helper's last line; "@APP@" stands for the application folder
};

void PrintTo(const HelperCase& c, std::ostream* os) {
  *os << c.name;
}

class UpdaterHelperRefusal : public UpdaterHelper,
                             public testing::WithParamInterface<HelperCase> {};

TEST_P(UpdaterHelperRefusal, LeavesTheInstallation) {
  const HelperCase& c = GetParam();
  if (c.prepare) c.prepare(app);
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  };
  std::string args = replace(replace(replace(replace(c.args, "@OLD_SIG@", old_signature),
                                              "@AARCH64_SIG@", aarch64_signature),
                                      "@FOREIGN_SIG@", foreign_machine_signature),
                              "@SIG@", signature);
  std::string input = c.input;
  for (const auto& [placeholder, path] :
       {std::pair{"@PACKAGE@", package}, {"@OLD@", old_package}, {"@TAMPERED@", tampered},
        {"@AARCH64@", aarch64_package}, {"@FOREIGN@", foreign_machine_package}})
    input = replace(input, placeholder, updater_test::quote(path));
  auto [status, err] = run_helper(args, input);
  EXPECT_EQ(status, 1);
  std::string error = replace(c.error, "@APP@", app.string());
  EXPECT_EQ(err, error + "\n");
  EXPECT_EQ(program(), "program 0.1.7");
  // Nothing is left beside the installation: no staging folder, no copy of the package; at
  // most the lock file, root's alone.
  std::vector<std::string> beside;
  for (const auto& item : fs::directory_iterator(work.path())) {
    if (item.path().filename() == ".Vornix Hub.lock") {
      struct stat st {};
      ASSERT_EQ(lstat(item.path().c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0600);
      continue;
    }
    if (item.path() != app && item.path().filename() != "err")
      beside.push_back(item.path().filename());
  }
  EXPECT_TRUE(beside.empty()) << beside.front();
}

const std::string not_roots =
    "the application folder @APP@ and the folder above it must belong to root and be "
    "writable by nobody else";

INSTANTIATE_TEST_SUITE_P(
    Table, UpdaterHelperRefusal,
    testing::Values(
        HelperCase{"tampered_input",
                   "--signature @SIG@ --version 0.1.8",
                   "<@TAMPERED@",
                   {},
                   "The signature verification failed"},
        HelperCase{"older_package_served_as_newer",
                   "--signature @OLD_SIG@ --version 0.2.0",
                   "<@OLD@",
                   {},
                   "the update package holds version 0.1.6, not the release's version 0.2.0"},
        HelperCase{
            "older_package_as_itself",
            "--signature @OLD_SIG@ --version 0.1.6",
            "<@OLD@",
            {},
            "the update package's version 0.1.6 is not newer than the installed version 0.1.7"},
        HelperCase{"package_for_aarch64",
                   "--signature @AARCH64_SIG@ --version 0.1.8",
                   "<@AARCH64@",
                   {},
                   "the update package is built for linux-aarch64, not linux-x86_64"},
        HelperCase{"program_for_another_machine",
                   "--signature @FOREIGN_SIG@ --version 0.1.8",
                   "<@FOREIGN@",
                   {},
                   "the update package's program is built for aarch64, not x86_64"},
        HelperCase{"caller_names_the_folder",
                   "--app-dir /etc --signature @SIG@ --version 0.1.8",
                   "<@PACKAGE@",
                   {},
                   "unknown or incomplete option --app-dir"},
        HelperCase{"caller_names_the_program",
                   "--executable x --signature @SIG@ --version 0.1.8",
                   "<@PACKAGE@",
                   {},
                   "unknown or incomplete option --executable"},
        HelperCase{"folder_writable_by_group", "--signature @SIG@ --version 0.1.8", "<@PACKAGE@",
                   [](const fs::path& app) { fs::permissions(app, fs::perms(0775)); }, not_roots},
        HelperCase{"parent_writable_by_others", "--signature @SIG@ --version 0.1.8", "<@PACKAGE@",
                   [](const fs::path& app) { fs::permissions(app.parent_path(), fs::perms(0757)); },
                   not_roots},
        HelperCase{"folder_of_a_user", "--signature @SIG@ --version 0.1.8", "<@PACKAGE@",
                   [](const fs::path& app) { ASSERT_EQ(chown(app.c_str(), 65534, 65534), 0); },
                   not_roots},
        // More than the build's package limit on the input, through a pipe.
        HelperCase{"endless_input",
                   "--signature @SIG@ --version 0.1.8",
                   "</dev/zero",
                   {},
                   "the update package is larger than " +
                       std::to_string(build::update_max_package_bytes) + " bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
