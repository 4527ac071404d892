// The "updater" plug-in on the in-memory shell against the loopback HTTPS update server: the
// page's commands, their answers and resource identifiers, the download events on the page's
// channel, and the page-visible message of every kind of bad release.
#include "shell/updater/plugin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <shell/fake/fake.hpp>
#include <shell/resources.hpp>
#include <vornix/build_settings.hpp>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace su = shell::updater;
using json = nlohmann::json;
using namespace std::chrono_literals;

class UpdaterPlugin : public testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = new updater_test::TempDir;
    fs::create_directories(dir->path() / "server");
    server = new updater_test::UpdateServer(dir->path() / "server");
    key = updater_test::generate_key(dir->path(), "release");
    auto other = updater_test::generate_key(dir->path(), "other");

    auto tree = dir->path() / "release";
    fs::create_directories(tree / "bin");
    updater_test::write_text(tree / "bin/zel-hub-desktop",
                             updater_test::marked_program("program 0.1.8", "0.1.8"));
    fs::permissions(tree / "bin/zel-hub-desktop", fs::perms(0755));
    updater_test::write_text(tree / "notes.txt", std::string(300000, 'n'));
    package = dir->path() / "app.tar.gz";
    updater_test::run("tar -C " + updater_test::quote(tree) + " -czf " +
                      updater_test::quote(package) + " .");

    const std::string sig = updater_test::sign(key, package);
    signature = updater_test::base64(sig);
    other_signature = updater_test::base64(updater_test::sign(other, package));
    std::string altered = sig;
    altered.replace(altered.find("trusted comment: release"), 24, "trusted comment: relaxed");
    altered_comment_signature = updater_test::base64(altered);

    // More signed releases: 0.1.9 for a second installation, and two for another machine.
    auto release = [&](const std::string& name, const std::string& version,
                       const std::string& target, unsigned machine) {
      auto other_tree = dir->path() / name;
      fs::create_directories(other_tree / "bin");
      updater_test::write_text(other_tree / "bin/zel-hub-desktop",
                               updater_test::marked_program("program " + version, version, "",
                                                            target, machine));
      fs::permissions(other_tree / "bin/zel-hub-desktop", fs::perms(0755));
      auto archive = dir->path() / (name + ".tar.gz");
      updater_test::run("tar -C " + updater_test::quote(other_tree) + " -czf " +
                        updater_test::quote(archive) + " .");
      return std::pair{archive, updater_test::base64(updater_test::sign(key, archive))};
    };
    std::tie(package_019, signature_019) = release("release-0.1.9", "0.1.9", "linux-x86_64", 62);
    std::tie(aarch64_package, aarch64_signature) =
        release("aarch64", "0.1.8", "linux-aarch64", 183);
    std::tie(foreign_machine_package, foreign_machine_signature) =
        release("foreign-machine", "0.1.8", "linux-x86_64", 183);

    std::string bytes = updater_test::read_text(package);
    bytes[bytes.size() / 3] ^= 0x01;
    one_byte_off = dir->path() / "one-byte-off.tar.gz";
    updater_test::write_text(one_byte_off, bytes);
  }
  static void TearDownTestSuite() {
    delete server;
    delete dir;
  }

  void SetUp() override {
    // The installation lock of an in-place installation lives in the private runtime folder.
    if (const char* saved = std::getenv("XDG_RUNTIME_DIR")) saved_runtime = saved;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    app_dir = work.path() / "Vornix Hub";
    fs::create_directories(app_dir / "bin");
    updater_test::write_text(app_dir / "bin/zel-hub-desktop", "program 0.1.7");
    fs::permissions(app_dir / "bin/zel-hub-desktop", fs::perms(0755));
    fs::create_directories(work.path() / "downloads");
  }

  void TearDown() override {
    if (saved_runtime) {
      ::setenv("XDG_RUNTIME_DIR", saved_runtime->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  static json manifest(const std::string& version, const std::string& sig, const std::string& url) {
    return {{"version", version},
            {"notes", "What's new"},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms", {{"linux-x86_64-app", {{"url", url}, {"signature", sig}}}}}};
  }
  static json ok(const json& body) { return {{"status", 200}, {"body", body.dump()}}; }
  static json file(const fs::path& path, bool chunked = false) {
    return {{"status", 200}, {"file", path.string()}, {"chunked", chunked}};
  }

  shell::Context context(json settings) const {
    shell::Context ctx;
    ctx.identifier = "app.vornix.hub.test";
    ctx.package.name = "Larkmoor Hub";
    ctx.package.version = shell::Version{.major = 0, .minor = 1, .patch = 7};
    ctx.identity.package_kind = updater_test::package_kind();
    shell::WindowConfig main;
    main.label = "main";
    main.url = "https://hub.vornix.test/desktop";
    ctx.windows.push_back(main);
    if (!settings.is_null()) ctx.plugins["updater"] = std::move(settings);
    return ctx;
  }

  json settings() const {
    return {{"endpoints", {server->url("/updates/stable")}}, {"pubkey", key.pubkey_base64()}};
  }

  std::unique_ptr<shell::fake::Session> launch(json config) {
    su::PluginOptions options;
    options.install_options = [this]() -> std::expected<su::InstallOptions, std::string> {
      su::InstallOptions o;
      o.target = {app_dir, "bin/zel-hub-desktop"};
      o.in_place = true;
      return o;
    };
    options.download_directory = [this] { return work.path() / "downloads"; };
    options.limits = {.max_package_bytes = build::update_max_package_bytes,
                      .stall_timeout = std::chrono::seconds(build::update_stall_seconds)};
    options.adjust_config = [](su::UpdaterConfig& c) {
      c.os = "linux";
      c.arch = "x86_64";
      c.bundle_type = "app";  // a folder installation, replaced in place
      c.client.ca_file = server->ca_file();
    };
    shell::Builder builder;
    // This suite tests the plug-in; the grant table has its own tests.
    builder.permission_check(
        [](const shell::Invoke&, const shell::GrantTable&) -> std::expected<void, std::string> {
          return {};
        });
    builder.plugin(shell::resources_service());
    builder.plugin(su::plugin(std::move(options)));
    return std::make_unique<shell::fake::Session>(std::move(builder), context(std::move(config)));
  }

  // Calls the command from the main window and waits for its answer, running the main
  // thread's queue meanwhile (the download's events are posted there).
  static shell::InvokeAnswer call(shell::fake::Session& s, const std::string& command,
                                  json args = json::object()) {
    return answer_of(s, s.fake().fire_invoke("main", "plugin:updater|" + command, std::move(args)),
                     command);
  }
  static shell::InvokeAnswer answer_of(shell::fake::Session& s,
                                       const std::shared_ptr<shell::fake::InvokeRecord>& record,
                                       const std::string& command) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      s.fake().drain_for(20ms);
      if (auto answer = record->answer()) {
        s.fake().drain();
        return *answer;
      }
    }
    ADD_FAILURE() << command << " got no answer";
    return {false, "no answer"};
  }

  static std::vector<json> events(shell::fake::Session& s) {
    return s.fake().window("main")->events;
  }
  std::string program() const {
    return updater_test::program_text(app_dir / "bin/zel-hub-desktop");
  }

  static inline updater_test::TempDir* dir;
  static inline updater_test::UpdateServer* server;
  static inline updater_test::KeyPair key;
  static inline fs::path package, one_byte_off, package_019, aarch64_package,
      foreign_machine_package;
  static inline std::string signature, other_signature, altered_comment_signature, signature_019,
      aarch64_signature, foreign_machine_signature;

  updater_test::TempDir work;
  updater_test::TempDir runtime;
  std::optional<std::string> saved_runtime;
  fs::path app_dir;
};

TEST_F(UpdaterPlugin, CheckDownloadInstallThroughResources) {
  const json release = manifest("0.1.8", signature, server->url("/app.tar.gz"));
  server->set_routes({{"/updates/stable", ok(release)}, {"/app.tar.gz", file(package)}});
  auto s = launch(settings());
  ASSERT_TRUE(s->launched().has_value()) << s->launched().error();

  auto checked =
      call(*s, "check",
           {{"headers", json::array({json::array({"X-Channel", "stable"})})}, {"timeout", 30000}});
  ASSERT_TRUE(checked.ok) << checked.value;
  const auto update_rid = checked.value["rid"];
  ASSERT_TRUE(update_rid.is_number_unsigned());
  EXPECT_EQ(checked.value, (json{{"rid", update_rid},
                                 {"currentVersion", "0.1.7"},
                                 {"version", "0.1.8"},
                                 {"date", "2026-12-01T10:00:00Z"},
                                 {"body", "What's new"},
                                 {"rawJson", release}}));
  EXPECT_EQ(server->requests().back()["headers"]["x-channel"], "stable");

  auto downloaded = call(*s, "download", {{"rid", update_rid}, {"onEvent", "update-progress"}});
  ASSERT_TRUE(downloaded.ok) << downloaded.value;
  const auto bytes_rid = downloaded.value;
  ASSERT_TRUE(bytes_rid.is_number_unsigned());
  EXPECT_NE(bytes_rid, update_rid);

  // Started with the size, Progress chunks adding up to it, Finished last; all on the channel.
  const auto sent = events(*s);
  ASSERT_GE(sent.size(), 3u);
  const auto size = fs::file_size(package);
  EXPECT_EQ(sent.front(),
            (json{{"channel", "update-progress"},
                  {"payload", {{"event", "Started"}, {"data", {{"contentLength", size}}}}}}));
  EXPECT_EQ(sent.back(),
            (json{{"channel", "update-progress"}, {"payload", {{"event", "Finished"}}}}));
  std::uint64_t received = 0;
  for (std::size_t i = 1; i + 1 < sent.size(); ++i) {
    ASSERT_EQ(sent[i]["payload"]["event"], "Progress") << sent[i];
    received += sent[i]["payload"]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, size);
  EXPECT_EQ(program(), "program 0.1.7");  // a download changes nothing installed

  auto installed = call(*s, "install", {{"updateRid", update_rid}, {"bytesRid", bytes_rid}});
  ASSERT_TRUE(installed.ok) << installed.value;
  EXPECT_EQ(installed.value, nullptr);
  EXPECT_EQ(program(), "program 0.1.8");
  EXPECT_EQ(fs::file_size(app_dir / "notes.txt"), 300000u);
  // Locked through a file of the user's private runtime folder, nothing beside the folder.
  EXPECT_EQ(fs::status(runtime / "app.vornix.hub.test.update.lock").permissions(), fs::perms(0600));
  EXPECT_FALSE(fs::exists(work / ".Vornix Hub.lock"));

  // The package was consumed; the update record stays until the page closes it.
  auto again = call(*s, "install", {{"updateRid", update_rid}, {"bytesRid", bytes_rid}});
  EXPECT_EQ(again.value, "resource not found");
  auto& table = shell::resource_table(s->app());
  EXPECT_EQ(table.get<su::DownloadedPackage>(bytes_rid.get<shell::ResourceId>()), nullptr);
  EXPECT_NE(table.get<su::Update>(update_rid.get<shell::ResourceId>()), nullptr);
}

TEST_F(UpdaterPlugin, DownloadAndInstallWithoutContentLength) {
  server->set_routes(
      {{"/updates/stable", ok(manifest("0.1.8", signature, server->url("/app.tar.gz")))},
       {"/app.tar.gz", file(package, /*chunked=*/true)}});
  auto s = launch(settings());
  auto checked = call(*s, "check");
  ASSERT_TRUE(checked.ok) << checked.value;
  auto done = call(*s, "download_and_install", {{"rid", checked.value["rid"]}, {"onEvent", "ch"}});
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_EQ(done.value, nullptr);
  const auto sent = events(*s);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front()["payload"],
            (json{{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}));
  EXPECT_EQ(sent.back()["payload"], (json{{"event", "Finished"}}));
  EXPECT_EQ(program(), "program 0.1.8");
  // Only the update record is left: no package was kept for the page.
  EXPECT_EQ(shell::resource_table(s->app()).size(), 1u);
}

// A download's events go to the document that started it: once another document has replaced it
// in the view, they reach nobody, and that document's own download gets its own.
TEST_F(UpdaterPlugin, DownloadEventsGoOnlyToTheDocumentThatStartedIt) {
  server->set_routes(
      {{"/updates/stable", ok(manifest("0.1.8", signature, server->url("/app.tar.gz")))},
       {"/app.tar.gz", file(package)}});
  auto s = launch(settings());
  auto checked = call(*s, "check");
  ASSERT_TRUE(checked.ok) << checked.value;
  const json args = {{"rid", checked.value["rid"]}, {"onEvent", "update-progress"}};

  auto first = s->fake().fire_invoke("main", "plugin:updater|download", args);
  // The next page commits before the main thread has sent any of the download's events.
  s->fake().set_committed_url("main", url::Url::parse("https://hub.vornix.test/desktop/next"));
  auto downloaded = answer_of(*s, first, "download");
  ASSERT_TRUE(downloaded.ok) << downloaded.value;
  EXPECT_TRUE(events(*s).empty()) << json(events(*s));

  auto again = call(*s, "download", args);
  ASSERT_TRUE(again.ok) << again.value;
  const auto sent = events(*s);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent.front()["payload"]["event"], "Started");
  EXPECT_EQ(sent.back()["payload"]["event"], "Finished");
}

// A package that does not install is consumed all the same: its resource is released and the
// page's next attempt needs a new download.
TEST_F(UpdaterPlugin, FailedInstallReleasesThePackage) {
  // The manifest announces 0.2.0 for the signed package of 0.1.8.
  server->set_routes(
      {{"/updates/stable", ok(manifest("0.2.0", signature, server->url("/app.tar.gz")))},
       {"/app.tar.gz", file(package)}});
  auto s = launch(settings());
  auto checked = call(*s, "check");
  ASSERT_TRUE(checked.ok) << checked.value;
  auto downloaded = call(*s, "download", {{"rid", checked.value["rid"]}});
  ASSERT_TRUE(downloaded.ok) << downloaded.value;
  auto installed =
      call(*s, "install", {{"updateRid", checked.value["rid"]}, {"bytesRid", downloaded.value}});
  EXPECT_FALSE(installed.ok);
  EXPECT_EQ(installed.value,
            "the update package holds version 0.1.8, not the release's version 0.2.0");
  EXPECT_EQ(program(), "program 0.1.7");
  auto& table = shell::resource_table(s->app());
  EXPECT_EQ(table.get<su::DownloadedPackage>(downloaded.value.get<shell::ResourceId>()), nullptr);
  EXPECT_EQ(table.size(), 1u);  // the update record only
}

// A release that a server lists under this machine's key, or under a key the page names, is not
// installed unless it is built for this machine and this kind of installation.
TEST_F(UpdaterPlugin, PackagesForAnotherMachineAreRefusedBeforeTheSwap) {
  json release = manifest("0.1.8", foreign_machine_signature, server->url("/foreign.tar.gz"));
  release["platforms"]["linux-aarch64"] = {{"url", server->url("/aarch64.tar.gz")},
                                           {"signature", aarch64_signature}};
  server->set_routes({{"/updates/stable", ok(release)},
                      {"/foreign.tar.gz", file(foreign_machine_package)},
                      {"/aarch64.tar.gz", file(aarch64_package)}});
  auto s = launch(settings());
  struct Case {
    json check_args;
    const char* error;
  };
  for (const auto& c :
       {Case{{{"target", "linux-aarch64"}},
             "the update package is built for linux-aarch64, not linux-x86_64"},
        Case{json::object(), "the update package's program is built for aarch64, not x86_64"}}) {
    auto checked = call(*s, "check", c.check_args);
    ASSERT_TRUE(checked.ok) << checked.value;
    auto done = call(*s, "download_and_install", {{"rid", checked.value["rid"]}});
    EXPECT_FALSE(done.ok);
    EXPECT_EQ(done.value, c.error);
    EXPECT_EQ(program(), "program 0.1.7");
  }
  for (const auto& item : fs::directory_iterator(work.path()))
    EXPECT_FALSE(item.path().filename().string().starts_with(".Vornix Hub.update-"))
        << item.path();
}

// Without a restart the running version stays 0.1.7: after 0.1.9 is installed, a server that
// offers 0.1.8 finds the page willing (it is newer than the running version) but the
// installation is measured against 0.1.9.
TEST_F(UpdaterPlugin, OlderSecondInstallWithoutARestartIsRefused) {
  server->set_routes(
      {{"/updates/stable", ok(manifest("0.1.9", signature_019, server->url("/0.1.9.tar.gz")))},
       {"/0.1.9.tar.gz", file(package_019)},
       {"/app.tar.gz", file(package)}});
  auto s = launch(settings());
  auto first = call(*s, "check");
  ASSERT_TRUE(first.ok) << first.value;
  auto installed = call(*s, "download_and_install", {{"rid", first.value["rid"]}});
  ASSERT_TRUE(installed.ok) << installed.value;
  ASSERT_EQ(program(), "program 0.1.9");

  server->set_routes(
      {{"/updates/stable", ok(manifest("0.1.8", signature, server->url("/app.tar.gz")))},
       {"/app.tar.gz", file(package)}});
  auto second = call(*s, "check");
  ASSERT_TRUE(second.ok) << second.value;
  EXPECT_EQ(second.value["currentVersion"], "0.1.7");
  auto refused = call(*s, "download_and_install", {{"rid", second.value["rid"]}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value,
            "the update package's version 0.1.8 is not newer than the installed version 0.1.9");
  EXPECT_EQ(program(), "program 0.1.9");
}

// A timeout of zero is no timeout of the page's: the check goes ahead (the stall limit stays).
TEST_F(UpdaterPlugin, ZeroTimeoutIsAccepted) {
  server->set_routes({{"/updates/stable", {{"status", 204}}}});
  auto s = launch(settings());
  auto checked = call(*s, "check", {{"timeout", 0}});
  EXPECT_TRUE(checked.ok) << checked.value;
  EXPECT_EQ(checked.value, nullptr);
}

// What the page sees for each kind of release the server may offer: null (nothing newer) or
// the exact message, from the check or from the download that follows it.
struct ReleaseCase {
  const char* name;
  json route;  // the endpoint's answer; "{package}" in a manifest's url is the package route
  const char* package;  // "good", "one_byte_off"
  const char* at;       // "check" or "download": where the outcome shows
  const char* outcome;  // nullptr: the check answers null
};

void PrintTo(const ReleaseCase& c, std::ostream* os) {
  *os << c.name;
}

class UpdaterPluginRelease : public UpdaterPlugin,
                             public testing::WithParamInterface<ReleaseCase> {};

TEST_P(UpdaterPluginRelease, Outcome) {
  const ReleaseCase& c = GetParam();
  std::string text = c.route.dump();
  auto replace = [&](const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  };
  replace("{package}", server->url("/package"));
  replace("{http_package}",
          "http://127.0.0.1:" + std::to_string(server->https_port()) + "/package");
  replace("{signature}", signature);
  replace("{other_signature}", other_signature);
  replace("{altered_comment_signature}", altered_comment_signature);
  json route = json::parse(text);
  if (route.contains("manifest")) route = ok(route["manifest"]);
  const fs::path served = std::string(c.package) == "good" ? package : one_byte_off;
  server->set_routes({{"/updates/stable", route}, {"/package", file(served)}});

  auto s = launch(settings());
  auto checked = call(*s, "check");
  if (std::string(c.at) == "check") {
    if (c.outcome == nullptr) {
      EXPECT_TRUE(checked.ok) << checked.value;
      EXPECT_EQ(checked.value, nullptr);
    } else {
      EXPECT_FALSE(checked.ok);
      EXPECT_EQ(checked.value, c.outcome);
    }
    EXPECT_EQ(shell::resource_table(s->app()).size(), 0u);
    return;
  }
  ASSERT_TRUE(checked.ok) << checked.value;
  auto downloaded = call(*s, "download", {{"rid", checked.value["rid"]}, {"onEvent", "ch"}});
  EXPECT_FALSE(downloaded.ok);
  std::string expected = c.outcome;
  if (auto at = expected.find("{http_package}"); at != std::string::npos)
    expected.replace(at, 14,
                     "http://127.0.0.1:" + std::to_string(server->https_port()) + "/package");
  EXPECT_EQ(downloaded.value, expected);
  EXPECT_EQ(shell::resource_table(s->app()).size(), 1u);  // no package kept
  EXPECT_EQ(program(), "program 0.1.7");
}

const json good_release = {{"version", "0.1.8"},
                           {"pub_date", "2026-12-01T10:00:00Z"},
                           {"url", "{package}"},
                           {"signature", "{signature}"}};

json with(json base, const std::string& key, json value) {
  if (value.is_null()) {
    base.erase(key);
  } else {
    base[key] = std::move(value);
  }
  return {{"manifest", base}};
}

constexpr const char* no_release = "Could not fetch a valid release JSON from the remote";

INSTANTIATE_TEST_SUITE_P(
    Table, UpdaterPluginRelease,
    testing::Values(
        ReleaseCase{"no_content", {{"status", 204}}, "good", "check", nullptr},
        ReleaseCase{"equal_version", with(good_release, "version", "0.1.7"), "good", "check",
                    nullptr},
        ReleaseCase{"older_version", with(good_release, "version", "0.1.6"), "good", "check",
                    nullptr},
        ReleaseCase{
            "not_found", {{"status", 404}, {"body", "missing"}}, "good", "check", no_release},
        ReleaseCase{"server_error", {{"status", 500}, {"body", "{}"}}, "good", "check", no_release},
        ReleaseCase{"not_a_manifest",
                    {{"status", 200}, {"body", "<html>hub</html>"}},
                    "good",
                    "check",
                    no_release},
        ReleaseCase{"bad_pub_date", with(good_release, "pub_date", "1 December 2026"), "good",
                    "check", no_release},
        ReleaseCase{"missing_signature", with(good_release, "signature", nullptr), "good", "check",
                    no_release},
        ReleaseCase{"one_byte_off", with(good_release, "version", "0.1.8"), "one_byte_off",
                    "download", "The signature verification failed"},
        ReleaseCase{"other_key", with(good_release, "signature", "{other_signature}"), "good",
                    "download",
                    "The signature was created with a different key than the one provided"},
        ReleaseCase{"trusted_comment_altered",
                    with(good_release, "signature", "{altered_comment_signature}"), "good",
                    "download", "The signature verification failed"},
        ReleaseCase{"http_package_url", with(good_release, "url", "{http_package}"), "good",
                    "download",
                    "the update download URL {http_package} does not use the `https` protocol"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ArgumentCase {
  const char* name;
  const char* command;
  json args;  // "{rid}" stands for the identifier of a fresh update record
  const char* message;
};

void PrintTo(const ArgumentCase& c, std::ostream* os) {
  *os << c.name;
}

class UpdaterPluginArguments : public UpdaterPlugin,
                               public testing::WithParamInterface<ArgumentCase> {};

TEST_P(UpdaterPluginArguments, AreRefusedBeforeAnyRequest) {
  const ArgumentCase& c = GetParam();
  server->set_routes(
      {{"/updates/stable", ok(manifest("0.1.8", signature, server->url("/package")))},
       {"/package", file(package)}});
  auto s = launch(settings());
  auto checked = call(*s, "check");
  ASSERT_TRUE(checked.ok) << checked.value;
  json args = c.args;
  for (auto& [name, value] : args.items())
    if (value == "{rid}") value = checked.value["rid"];
  const auto before = server->requests().size();
  auto answer = call(*s, c.command, args);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, c.message);
  EXPECT_EQ(server->requests().size(), before);
  EXPECT_TRUE(events(*s).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdaterPluginArguments,
    testing::Values(
        ArgumentCase{"download_without_rid", "download", json::object(),
                     "invalid argument `rid` of command `download`: missing"},
        ArgumentCase{"download_unknown_rid", "download", {{"rid", 999}}, "resource not found"},
        ArgumentCase{"headers_not_pairs",
                     "download",
                     {{"rid", "{rid}"}, {"headers", json::array({json::array({"X-A"})})}},
                     "invalid argument `headers` of command `download`: expected a list of [name, "
                     "value] pairs "
                     "of strings"},
        ArgumentCase{
            "negative_timeout",
            "check",
            {{"timeout", -5}},
            "invalid argument `timeout` of command `check`: expected a number of milliseconds"},
        ArgumentCase{"header_value_with_a_line_break",
                     "check",
                     {{"headers", json::array({json::array({"X-A", "1\r\nX-Injected: 2"})})}},
                     "invalid argument `headers` of command `check`: the value of `X-A` is not a "
                     "valid HTTP field value"},
        ArgumentCase{"header_value_with_a_control_character",
                     "download",
                     {{"rid", "{rid}"}, {"headers", json::array({json::array({"X-A", "a\u0001"})})}},
                     "invalid argument `headers` of command `download`: the value of `X-A` is not "
                     "a valid HTTP field value"},
        ArgumentCase{"header_name_not_a_token",
                     "check",
                     {{"headers", json::array({json::array({"X A", "v"})})}},
                     "invalid argument `headers` of command `check`: a header name must be an "
                     "HTTP token"},
        // The refusal never repeats the URL: its user information may be a password.
        ArgumentCase{"proxy_without_a_port",
                     "check",
                     {{"proxy", "http://user:secret@proxy.example"}},
                     "invalid argument `proxy` of command `check`: expected an http://, https:// "
                     "or socks5:// URL with a host and a port"},
        ArgumentCase{"proxy_of_another_scheme",
                     "check",
                     {{"proxy", "file:///etc/passwd"}},
                     "invalid argument `proxy` of command `check`: expected an http://, https:// "
                     "or socks5:// URL with a host and a port"},
        ArgumentCase{"target_not_text",
                     "check",
                     {{"target", 7}},
                     "invalid argument `target` of command `check`: expected a string"},
        ArgumentCase{"empty_channel",
                     "download",
                     {{"rid", "{rid}"}, {"onEvent", ""}},
                     "invalid argument `onEvent` of command `download`: expected a channel name"},
        // An update record is not a downloaded package.
        ArgumentCase{"install_record_as_bytes",
                     "install",
                     {{"updateRid", "{rid}"}, {"bytesRid", "{rid}"}},
                     "resource not found"},
        ArgumentCase{"restart_flag_not_boolean",
                     "download_and_install",
                     {{"rid", "{rid}"}, {"restartAfterInstall", "yes"}},
                     "invalid argument `restartAfterInstall` of command `download_and_install`: "
                     "expected a boolean"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterPlugin, PageNamedTargetIsTheOnlyKeyTried) {
  server->set_routes(
      {{"/updates/stable", ok(manifest("0.1.8", signature, server->url("/package")))}});
  auto s = launch(settings());
  auto answer = call(*s, "check", {{"target", "linux-aarch64"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value,
            "the platform `linux-aarch64` was not found in the response `platforms` object");
}

TEST_F(UpdaterPlugin, SettingsOfTheWrongShapeStopStartUp) {
  for (const json& bad : {json(), json{{"pubkey", "x"}}, json{{"endpoints", {1}}, {"pubkey", "x"}},
                          json{{"endpoints", {"https://h/u"}}}}) {
    auto s = launch(bad);
    EXPECT_FALSE(s->launched().has_value()) << bad;
  }
}

}  // namespace
