#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <numeric>
#include <ostream>
#include <string>
#include <vector>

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

    // The release: a tar.gz of a whole application folder, made by tar.
    auto tree = dir->path() / "release";
    fs::create_directories(tree / "bin");
    updater_test::write_text(tree / "bin/zel-hub-desktop", "program 0.1.8");
    fs::permissions(tree / "bin/zel-hub-desktop", fs::perms(0755));
    updater_test::write_text(tree / "readme.txt", std::string(200000, 'r'));
    package = dir->path() / "app.tar.gz";
    updater_test::run("tar -C " + updater_test::quote(tree) + " -czf " + updater_test::quote(package) + " .");
    signature = updater_test::base64(updater_test::sign(key, package));
    legacy_signature = updater_test::base64(updater_test::sign(key, package, /*legacy=*/true));
    other_signature = updater_test::base64(updater_test::sign(other_key, package));

    std::string bytes = updater_test::read_text(package);
    bytes[bytes.size() / 2] ^= 0x01;
    tampered = dir->path() / "tampered.tar.gz";
    updater_test::write_text(tampered, bytes);

    auto empty_tree = dir->path() / "empty";
    fs::create_directories(empty_tree / "bin");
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
    c.client.ca_file = server->ca_file();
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
  static inline fs::path package, tampered, no_program;
  static inline std::string signature, legacy_signature, other_signature, no_program_signature;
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

// ---- Install -----------------------------------------------------------------------------

class UpdaterServiceInstall : public UpdaterService {
protected:
  void SetUp() override {
    UpdaterService::SetUp();
    app = work / "Vornix Hub";
    fs::create_directories(app / "bin");
    updater_test::write_text(app / "bin/zel-hub-desktop", "program 0.1.7");
    fs::permissions(app / "bin/zel-hub-desktop", fs::perms(0755));
    options.target = {app, "bin/zel-hub-desktop"};
    options.helper = VORNIX_UPDATE_HELPER;
  }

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

  std::string program() { return updater_test::read_text(app / "bin/zel-hub-desktop"); }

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
  auto installed = su::install(config(), update, *downloaded, options);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(program(), "program 0.1.8");
  EXPECT_EQ(fs::file_size(app / "readme.txt"), 200000u);
}

TEST_F(UpdaterServiceInstall, RunningProgramsInstallation) {
  auto current = su::current_install_options();
  ASSERT_TRUE(current.has_value()) << current.error();
  fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(current->target.app_dir / current->target.executable, self);
  EXPECT_EQ(current->helper, self.parent_path() / "zel-hub-update-helper");
  EXPECT_TRUE(fs::exists(current->helper));  // built beside the tests, as packaging ships it
}

TEST_F(UpdaterServiceInstall, TamperedPackageIsRefusedAtInstall) {
  auto installed = su::install(config(), update_for("/app.tar.gz", signature), open_package(tampered), options);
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
  options.in_place = false;
  options.elevate_command = {*c.script ? fake_pkexec(c.script) : (work / "no-pkexec").string()};
  auto pkg = c.program_in_package ? package : no_program;
  auto sig = c.program_in_package ? signature : no_program_signature;
  auto installed = su::install(config(), update_for("/x", sig), open_package(pkg), options);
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
                    ElevationCase{"dismissed", "exit 126", true, "the request for administrator rights was refused"},
                    ElevationCase{"not_authorized", "exit 127", true, "administrator rights could not be obtained"},
                    ElevationCase{"no_pkexec", "", true, "could not ask for administrator rights"},
                    ElevationCase{"helper_failure_is_reported", "exec \"$@\"", false,
                                  "the update package does not contain bin/zel-hub-desktop"}),
    [](const auto& info) { return std::string(info.param.name); });

// The helper checks the package itself: what arrives on its input must match the signature.
TEST_F(UpdaterServiceInstall, HelperVerifiesWhatItReads) {
  int fd = open(tampered.c_str(), O_RDONLY | O_CLOEXEC);
  std::string command = updater_test::quote(VORNIX_UPDATE_HELPER) + " install --app-dir " + updater_test::quote(app) +
                        " --executable bin/zel-hub-desktop --signature " + signature + " --pubkey " +
                        key.pubkey_base64() + " <" + updater_test::quote(tampered) + " 2>" +
                        updater_test::quote(work / "err");
  close(fd);
  EXPECT_NE(std::system(command.c_str()), 0);
  EXPECT_EQ(updater_test::read_text(work / "err"), "The signature verification failed\n");
  EXPECT_EQ(program(), "program 0.1.7");
}

}  // namespace
