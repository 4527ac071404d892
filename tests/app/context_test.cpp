#include "program/context.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <set>
#include <sstream>

#include <vornix/build_settings.hpp>

namespace {

using nlohmann::json;

std::string read_source_file(const std::string& relative) {
  std::ifstream in(std::string(VORNIX_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const shell::Context& context() {
  static const shell::Context built = [] {
    auto result = hub::build_context();
    if (!result) throw std::runtime_error(result.error());
    return std::move(*result);
  }();
  return built;
}

TEST(Context, IdentityAndWindow) {
  const shell::Context& c = context();
  EXPECT_EQ(c.identifier, build::identifier);
  EXPECT_EQ(c.package.name, "Larkmoor Hub");
  EXPECT_EQ(c.package.version, (shell::SemVer{0, 1, 7, "", ""}));
  EXPECT_EQ(c.package.authors, "Larkmoor Data");
  EXPECT_EQ(c.package.description, "Larkmoor Data Hub desktop shell");
  EXPECT_EQ(c.package.crate_name, "zel-hub-desktop");

  ASSERT_EQ(c.windows.size(), 1u);
  const shell::WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, build::desktop_entry_url);
  EXPECT_EQ(w.title, "Larkmoor Hub");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 860);
  EXPECT_EQ(w.min_width, 960);
  EXPECT_EQ(w.min_height, 640);
  EXPECT_FALSE(w.max_width.has_value());
  EXPECT_FALSE(w.max_height.has_value());
  EXPECT_TRUE(w.center);
  EXPECT_EQ(w.background_color, (shell::Rgba{255, 255, 255, 255}));
  EXPECT_TRUE(w.zoom_hotkeys_enabled);
  EXPECT_FALSE(w.devtools);
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.resizable);
  EXPECT_FALSE(w.incognito);

  EXPECT_EQ(c.security.capabilities,
            (std::vector<std::string>{"main", "desktop-state", "desktop-offline"}));
  EXPECT_FALSE(c.security.csp.has_value());
}

TEST(Context, PluginSettings) {
  const shell::Context& c = context();
  EXPECT_EQ(c.plugins.size(), 2u);
  ASSERT_NE(c.plugin_config("deep-link"), nullptr);
  EXPECT_EQ(*c.plugin_config("deep-link"),
            json::parse(R"({"desktop":{"schemes":["zelhub","hub"]}})"));
  const json* updater = c.plugin_config("updater");
  ASSERT_NE(updater, nullptr);
  EXPECT_EQ(updater->at("endpoints"), json::array({std::string(build::update_endpoint)}));
  EXPECT_EQ(updater->at("windows"), json::parse(R"({"installMode":"passive"})"));
  EXPECT_EQ(c.plugin_config("Updater"), nullptr);
  EXPECT_EQ(c.plugin_config("process"), nullptr);

  // The key: 152 characters of standard Base64 holding a two-line minisign public-key file.
  const std::string key = updater->at("pubkey").get<std::string>();
  EXPECT_EQ(key, build::update_pubkey);
  ASSERT_EQ(key.size(), 152u);
  std::string decoded(key.size(), '\0');
  std::size_t decoded_size = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                              key.data(), key.size(), nullptr, &decoded_size, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  decoded.resize(decoded_size);
  EXPECT_TRUE(decoded.starts_with("untrusted comment: minisign public key ")) << decoded;
  const std::size_t newline = decoded.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(decoded.substr(newline + 1).starts_with("RW")) << decoded;  // Ed25519 key line
}

TEST(Context, AssetsAreTheOfflinePageCompressed) {
  const shell::Context& c = context();
  std::set<std::string> keys;
  for (const auto& [key, stored] : c.assets.files) {
    keys.insert(key);
    const std::string expected = read_source_file("offline" + key);
    ASSERT_FALSE(expected.empty()) << key;
    std::string out(expected.size() + 16, '\0');
    std::size_t out_size = out.size();
    ASSERT_EQ(BrotliDecoderDecompress(stored.size(), stored.data(), &out_size,
                                      reinterpret_cast<std::uint8_t*>(out.data())),
              BROTLI_DECODER_RESULT_SUCCESS)
        << key;
    out.resize(out_size);
    EXPECT_EQ(out, expected) << key;
    EXPECT_LT(stored.size(), expected.size()) << key;
  }
  EXPECT_EQ(keys, (std::set<std::string>{"/index.html", "/offline.css", "/offline.js"}));

  const std::string script = read_source_file("offline/offline.js");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  EXPECT_EQ(c.assets.csp_script_hashes,
            std::vector<std::string>{"'sha256-" + std::string(b64) + "'"});
}

TEST(Context, DefaultWindowIconIsThe32PixelImageAsStraightRgba) {
  const auto& icon = context().default_window_icon;
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  ASSERT_EQ(icon->rgba.size(), 4096u);
  const auto pixel = [&](int x, int y) {
    const std::size_t at = (static_cast<std::size_t>(y) * 32 + x) * 4;
    return std::vector<int>{icon->rgba[at], icon->rgba[at + 1], icon->rgba[at + 2],
                            icon->rgba[at + 3]};
  };
  EXPECT_EQ(pixel(0, 0)[3], 0);                                        // transparent corner
  EXPECT_EQ(pixel(4, 16), (std::vector<int>{0x0f, 0x17, 0x2a, 255}));  // the dark square
  const auto stroke = pixel(16, 22);                                   // the light mark
  EXPECT_GT(stroke[0], 0xc0);
  EXPECT_EQ(stroke[3], 255);
}

// The grant table, written out from the rules: which command keys exist and, for each, which
// (context, pattern) pairs reach it, all in the window "main".
json expected_grants() {
  const std::string hub = "https://" + std::string(build::hub_host);
  const std::string domain = "https://" + std::string(build::service_domain);
  const auto remote = [](const std::string& capability, const std::string& pattern) {
    return json{{"capability", capability},
                {"context", "remote"},
                {"url", pattern},
                {"windows", {"main"}},
                {"webviews", json::array()}};
  };
  json commands = json::object();
  commands["desktop_retry"] = {{"allow",
                                {{{"capability", "desktop-offline"},
                                  {"context", "local"},
                                  {"windows", {"main"}},
                                  {"webviews", json::array()}}}},
                               {"deny", json::array()}};
  for (const char* name :
       {"desktop_channel", "desktop_notification_clear", "desktop_notification_permission",
        "desktop_notification_send", "desktop_ready", "desktop_unread", "plugin:app|version",
        "plugin:resources|close"}) {
    commands[name] = {{"allow", {remote("desktop-state", hub)}}, {"deny", json::array()}};
  }
  std::vector<std::string> both = {"plugin:process|restart", "plugin:updater|check",
                                   "plugin:updater|download", "plugin:updater|download_and_install",
                                   "plugin:updater|install"};
  for (const char* n : {"batch", "cancel", "check_permissions", "create_channel", "delete_channel",
                        "get_active", "get_pending", "is_permission_granted", "list_channels",
                        "notify", "permission_state", "register_action_types", "register_listener",
                        "remove_active", "request_permission", "show"}) {
    both.push_back(std::string("plugin:notification|") + n);
  }
  for (const std::string& name : both) {
    commands[name] = {{"allow", {remote("main", hub), remote("main", domain)}},
                      {"deny", json::array()}};
  }
  return json{{"commands", commands}};
}

TEST(Context, GrantTableResolvesTheThreeCapabilities) {
  const json& table = context().security.grant_table;
  EXPECT_EQ(table.at("commands").size(), 30u);
  const json expected = expected_grants();
  for (const auto& [key, value] : expected.at("commands").items()) {
    ASSERT_TRUE(table.at("commands").contains(key)) << key;
    EXPECT_EQ(table.at("commands").at(key), value) << key;
  }
  for (const auto& [key, value] : table.at("commands").items()) {
    EXPECT_TRUE(expected.at("commands").contains(key)) << "unexpected command " << key;
  }
}

struct SemVerCase {
  const char* name;
  const char* text;
  std::optional<shell::SemVer> expected;
  friend void PrintTo(const SemVerCase& c, std::ostream* os) { *os << c.name; }
};

class SemVerParse : public testing::TestWithParam<SemVerCase> {};

TEST_P(SemVerParse, Parses) {
  const auto parsed = hub::parse_semver(GetParam().text);
  EXPECT_EQ(parsed, GetParam().expected);
  if (parsed) {
    EXPECT_EQ(parsed->to_string(), GetParam().text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Versions, SemVerParse,
    testing::Values(SemVerCase{"Plain", "0.1.7", shell::SemVer{0, 1, 7, "", ""}},
                    SemVerCase{"PreAndBuild", "1.0.0-beta.1+abc",
                               shell::SemVer{1, 0, 0, "beta.1", "abc"}},
                    SemVerCase{"TwoParts", "0.1", std::nullopt},
                    SemVerCase{"FourParts", "0.1.7.1", std::nullopt},
                    SemVerCase{"LeadingZero", "0.01.7", std::nullopt},
                    SemVerCase{"Letters", "0.1.x", std::nullopt},
                    SemVerCase{"EmptyPre", "0.1.7-", std::nullopt},
                    SemVerCase{"Empty", "", std::nullopt}),
    [](const testing::TestParamInfo<SemVerCase>& info) { return info.param.name; });

}  // namespace
