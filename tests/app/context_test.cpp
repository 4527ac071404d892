/*
 * Compares the context that program::build_context returns with the source files it should have
 * come from. The expected values are worked out again at run time: JSON files are read, their
 * placeholders filled from the build settings, and the fields, grants, pages and script hash
 * compared with the built ones. The parsed app.json and the built context are each created on
 * first use and then shared read-only by the tests, which may run in any order. Icons are checked
 * by size and a few sample pixels instead of against their source files.
 */
#include "program/context.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

#include <vornix/build_settings.hpp>

namespace {

using nlohmann::json;

// A file that cannot be opened yields an empty string, not an error, so callers check for
// emptiness where it would mislead. Binary mode keeps the bytes exact for the hash and page
// comparisons.
std::string read_source_file(const std::string& relative) {
  std::ifstream in(std::string(VORNIX_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A file of configuration/ with its ${name} placeholders filled from the build settings, as the
// configuration generator fills them.
json configuration(const std::string& relative) {
  // The names must match the placeholders used in the files; one that is not listed here stays in
  // the text as literal ${name}.
  const std::map<std::string, std::string> settings = {
      {"identifier", std::string(build::identifier)},
      {"hub_host", std::string(build::hub_host)},
      {"service_domain", std::string(build::service_domain)},
      {"hub_origin", std::string(build::hub_origin)},
      {"desktop_entry_url", std::string(build::desktop_entry_url)},
      {"update_endpoint", std::string(build::update_endpoint)},
      {"update_pubkey", std::string(build::update_pubkey)},
  };
  std::string text = read_source_file("configuration/" + relative);
  EXPECT_FALSE(text.empty()) << relative;
  for (const auto& [name, value] : settings) {
    const std::string placeholder = "${" + name + "}";
    // The search resumes after the inserted value, not at its start. A value that contained its
    // own placeholder would otherwise be replaced again without end.
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  // Malformed or empty text makes parse throw, which GoogleTest reports as a failure of the
  // running test.
  return json::parse(text);
}

const json& app_json() {
  static const json app = configuration("app.json");
  return app;
}

const shell::Context& context() {
  // The lambda runs once, on first use. If building fails it throws with the error text; the
  // static then stays uninitialised, so the next test tries again and reports the same reason
  // instead of using a half-built context.
  static const shell::Context built = [] {
    auto result = program::build_context();
    if (!result) throw std::runtime_error(result.error());
    return std::move(*result);
  }();
  return built;
}

TEST(Context, IdentityAndWindow) {
  const shell::Context& c = context();
  const json& app = app_json();
  EXPECT_EQ(c.identifier, build::identifier);
  // The identifier is checked against both the build setting and the filled-in file, so the two
  // sources must agree as well.
  EXPECT_EQ(c.identifier, app.at("identifier"));
  EXPECT_EQ(c.package.name, app.at("productName"));
  EXPECT_EQ(c.package.version.to_string(), app.at("version"));
  EXPECT_EQ(c.package.authors, app.at("package").at("authors"));
  EXPECT_EQ(c.package.description, app.at("package").at("description"));
  EXPECT_EQ(c.package.crate_name, app.at("package").at("name"));

  const json& windows = app.at("app").at("windows");
  // Must be fatal, since the loop indexes both lists with the same i.
  ASSERT_EQ(c.windows.size(), windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const json& expected = windows[i];
    const shell::WindowConfig& w = c.windows[i];
    SCOPED_TRACE(w.label);
    EXPECT_EQ(w.label, expected.at("label"));
    EXPECT_EQ(w.url, expected.at("url"));
    EXPECT_EQ(w.title, expected.at("title"));
    EXPECT_EQ(w.width, expected.at("width").get<double>());
    EXPECT_EQ(w.height, expected.at("height").get<double>());
    // Keeps an absent key distinct from a size of zero: without minWidth the context must hold no
    // value at all.
    const auto optional_size = [&](const char* key) {
      return expected.contains(key) ? std::optional<double>(expected.at(key).get<double>())
                                    : std::nullopt;
    };
    EXPECT_EQ(w.min_width, optional_size("minWidth"));
    EXPECT_EQ(w.min_height, optional_size("minHeight"));
    // Fixed expectations, not read from app.json. Giving a window a maximum size there means
    // changing these lines too, and the same goes for the visible, resizable and incognito checks
    // below.
    EXPECT_FALSE(w.max_width.has_value());
    EXPECT_FALSE(w.max_height.has_value());
    EXPECT_EQ(w.center, expected.value("center", false));
    // The JSON holds the colour as four numbers in red, green, blue, alpha order; they are read as
    // int and narrowed to bytes for the comparison.
    const auto rgba = expected.at("backgroundColor").get<std::vector<int>>();
    ASSERT_EQ(rgba.size(), 4u);
    EXPECT_EQ(
        w.background_color,
        (shell::Rgba{static_cast<std::uint8_t>(rgba[0]), static_cast<std::uint8_t>(rgba[1]),
                     static_cast<std::uint8_t>(rgba[2]), static_cast<std::uint8_t>(rgba[3])}));
    EXPECT_EQ(w.zoom_hotkeys_enabled, expected.value("zoomHotkeysEnabled", false));
    EXPECT_EQ(w.devtools, expected.value("devtools", false));
    EXPECT_TRUE(w.visible);
    EXPECT_TRUE(w.resizable);
    EXPECT_FALSE(w.incognito);
  }
  // The main window opens the hub's desktop entry.
  EXPECT_EQ(c.windows.at(0).url, build::desktop_entry_url);

  const json& security = app.at("app").at("security");
  EXPECT_EQ(c.security.capabilities, security.at("capabilities").get<std::vector<std::string>>());
  // A null policy in the file has to become an empty optional, not an empty string. The at call
  // also requires the key to be present.
  EXPECT_TRUE(security.at("csp").is_null());
  EXPECT_FALSE(c.security.csp.has_value());
}

TEST(Context, PluginSettings) {
  const shell::Context& c = context();
  const json& plugins = app_json().at("plugins");
  // Equal sizes together with a successful lookup of each name show that the context has no extra
  // plug-in entries.
  EXPECT_EQ(c.plugins.size(), plugins.size());
  for (const auto& [name, settings] : plugins.items()) {
    ASSERT_NE(c.plugin_config(name), nullptr) << name;
    EXPECT_EQ(*c.plugin_config(name), settings) << name;
  }
  // Lookup is case-sensitive, and a plug-in without an entry under plugins gives a null pointer
  // instead of an empty object.
  EXPECT_EQ(c.plugin_config("Updater"), nullptr);
  EXPECT_EQ(c.plugin_config("process"), nullptr);
  const json* updater = c.plugin_config("updater");
  ASSERT_NE(updater, nullptr);
  EXPECT_EQ(updater->at("endpoints"), json::array({std::string(build::update_endpoint)}));

  // The key: 152 characters of standard Base64 holding a two-line minisign public-key file.
  const std::string key = updater->at("pubkey").get<std::string>();
  EXPECT_EQ(key, build::update_pubkey);
  ASSERT_EQ(key.size(), 152u);
  // Base64 turns four characters into at most three bytes, so 152 characters give no more than 114
  // and a buffer of the encoded size is ample.
  std::string decoded(key.size(), '\0');
  std::size_t decoded_size = 0;
  // The null ignore list allows no stray characters such as line breaks, and with a null end
  // pointer the call fails unless the whole input was consumed.
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                              key.data(), key.size(), nullptr, &decoded_size, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  decoded.resize(decoded_size);
  EXPECT_TRUE(decoded.starts_with("untrusted comment: minisign public key ")) << decoded;
  const std::size_t newline = decoded.find('\n');
  ASSERT_NE(newline, std::string::npos);
  // The key line is itself Base64. It starts with the algorithm bytes "Ed", whose first twelve
  // bits encode as "RW".
  EXPECT_TRUE(decoded.substr(newline + 1).starts_with("RW")) << decoded;  // Ed25519 key line
}

TEST(Context, AssetsAreTheOfflinePageCompressed) {
  const shell::Context& c = context();
  std::set<std::string> keys;
  for (const auto& [key, stored] : c.assets.files) {
    keys.insert(key);
    // Asset keys begin with a slash, so "/index.html" maps to offline/index.html.
    const std::string expected = read_source_file("offline" + key);
    ASSERT_FALSE(expected.empty()) << key;
    // The 16 spare bytes let a slightly longer result decode and show up as a difference in the
    // comparison, where an exact buffer would only report a decoder error. out_size carries the
    // capacity in and the decoded length out.
    std::string out(expected.size() + 16, '\0');
    std::size_t out_size = out.size();
    ASSERT_EQ(BrotliDecoderDecompress(stored.size(), stored.data(), &out_size,
                                      reinterpret_cast<std::uint8_t*>(out.data())),
              BROTLI_DECODER_RESULT_SUCCESS)
        << key;
    out.resize(out_size);
    EXPECT_EQ(out, expected) << key;
    // Each page must actually shrink, so storing one in a form no smaller than its source fails
    // here.
    EXPECT_LT(stored.size(), expected.size()) << key;
  }
  // Comparing the whole set catches a page that was left out as well as an extra file; the loop
  // alone would pass with no assets.
  EXPECT_EQ(keys, (std::set<std::string>{"/index.html", "/offline.css", "/offline.js"}));

  const std::string script = read_source_file("offline/offline.js");
  unsigned char digest[crypto_hash_sha256_BYTES];
  // The hash covers the uncompressed script, because a browser checks the text it runs and not the
  // stored Brotli bytes.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  // The 32 digest bytes become 44 Base64 characters with padding, plus a terminating zero: 45 in
  // all.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  // The single quotes belong to the Content-Security-Policy source syntax. Exactly one hash is
  // expected, so adding another script to the page means extending this list.
  EXPECT_EQ(c.assets.csp_script_hashes,
            std::vector<std::string>{"'sha256-" + std::string(b64) + "'"});
}

TEST(Context, DefaultWindowIconIsThe32PixelImageAsStraightRgba) {
  const auto& icon = context().default_window_icon;
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  // 32 × 32 pixels of four bytes each. The check is fatal because the lambda below indexes the
  // buffer without bounds checks.
  ASSERT_EQ(icon->rgba.size(), 4096u);
  const auto pixel = [&](int x, int y) {
    // Rows are stored top to bottom with four bytes per pixel: pixel (4, 16) starts at (16 × 32 +
    // 4) × 4 = 2064.
    const std::size_t at = (static_cast<std::size_t>(y) * 32 + x) * 4;
    return std::vector<int>{icon->rgba[at], icon->rgba[at + 1], icon->rgba[at + 2],
                            icon->rgba[at + 3]};
  };
  EXPECT_EQ(pixel(0, 0)[3], 0);                                        // transparent corner
  EXPECT_EQ(pixel(4, 16), (std::vector<int>{0x0f, 0x17, 0x2a, 255}));  // the dark square
  const auto stroke = pixel(16, 22);                                   // the light mark
  // Only a lower bound on red is tested, enough to tell the light mark from the dark square, whose
  // red is 0x0f.
  EXPECT_GT(stroke[0], 0xc0);
  EXPECT_EQ(stroke[3], 255);
}

// The sizes displays at scale 2 and up need: the bundle's 128-pixel PNG (the 256-pixel one is
// left out), the same picture as the 32-pixel icon.
TEST(Context, LargerWindowIconsAreThe128PixelImage) {
  const auto& icons = context().larger_window_icons;
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].width, 128u);
  EXPECT_EQ(icons[0].height, 128u);
  ASSERT_TRUE(icons[0].valid());
  const auto alpha = [&](int x, int y) {
    // The same layout with 128 pixels per row; the added 3 selects alpha. For (64, 64) that is (64
    // × 128 + 64) × 4 + 3 = 33027.
    return icons[0].rgba[(static_cast<std::size_t>(y) * 128 + x) * 4 + 3];
  };
  EXPECT_EQ(alpha(0, 0), 0);      // transparent corner
  EXPECT_EQ(alpha(64, 64), 255);  // the opaque square
}

// One grant entry as a comparable row: capability, "local" or the remote pattern, windows and
// web views.
using Row =
    std::tuple<std::string, std::string, std::vector<std::string>, std::vector<std::string>>;
// The defaulted comparison works element by element, so the order of the rows counts and not just
// their content.
struct Rows {
  std::vector<Row> allow, deny;
  bool operator==(const Rows&) const = default;
};

// Found by GoogleTest through argument-dependent lookup, so it must stay in the same namespace as
// Rows. Windows and web views are shown as counts only; two rows that print alike can still differ
// in their labels.
void PrintTo(const Rows& rows, std::ostream* os) {
  for (const auto* list : {&rows.allow, &rows.deny}) {
    *os << (list == &rows.allow ? "allow:" : " deny:");
    for (const auto& [capability, context, windows, webviews] : *list) {
      *os << " (" << capability << ", " << context << ", " << windows.size() << " windows, "
          << webviews.size() << " web views)";
    }
  }
}

// The grant table resolved from configuration/ by hand: each capability of app.json, in order,
// grants every command of each of its permissions (configuration/permissions/desktop.json, and
// the plug-in sets of platform.json as "plugin:<plugin>|<command>") to its windows and web
// views, once for a local capability and once per remote URL.
std::map<std::string, Rows> expected_grants() {
  struct Set {
    std::string prefix;
    json commands;
  };
  std::map<std::string, Set> sets;
  const json desktop = configuration("permissions/desktop.json");
  const json platform = configuration("permissions/platform.json");
  for (const json& p : desktop.at("permissions")) {
    sets[p.at("identifier")] = {"", p.at("commands")};
  }
  for (const json& p : platform.at("sets")) {
    // For example, plug-in updater with command check gives the key "plugin:updater|check".
    // Commands from desktop.json have an empty prefix and keep their plain names.
    sets[p.at("identifier")] = {"plugin:" + p.at("plugin").get<std::string>() + "|",
                                p.at("commands")};
  }
  std::map<std::string, Rows> table;
  for (const json& id : app_json().at("app").at("security").at("capabilities")) {
    const json capability = configuration("capabilities/" + id.get<std::string>() + ".json");
    const auto windows = capability.at("windows").get<std::vector<std::string>>();
    // The web view list may be left out and then counts as empty, while a missing windows key
    // throws.
    const auto webviews = capability.value("webviews", std::vector<std::string>());
    std::vector<std::string> contexts;
    // Local comes first, then the remote URLs in file order. Together with the outer loop over
    // app.json this fixes the row order that the comparison relies on.
    if (capability.value("local", false)) contexts.emplace_back("local");
    if (capability.contains("remote")) {
      for (const json& url : capability.at("remote").at("urls")) contexts.push_back(url);
    }
    for (const json& permission : capability.at("permissions")) {
      // A permission found in neither file makes at throw, so a misspelled name cannot quietly
      // drop its grants from the expectation.
      const Set& set = sets.at(permission.get<std::string>());
      for (const char* kind : {"allow", "deny"}) {
        for (const json& command : set.commands.at(kind)) {
          // Indexing creates the entry on first use, and later capabilities that grant the same
          // command append to it.
          Rows& rows = table[set.prefix + command.get<std::string>()];
          // One row per context, each with the full window and web view lists: a command allowed
          // by one capability with two remote URLs gets two allow rows, however many windows are
          // listed.
          for (const std::string& context : contexts) {
            (std::string_view(kind) == "allow" ? rows.allow : rows.deny)
                .emplace_back(id.get<std::string>(), context, windows, webviews);
          }
        }
      }
    }
  }
  return table;
}

// Reduces the built entries to the same row form as expected_grants, keeping their order. The
// remote origin has no column in a row, so it is checked here on the way.
std::vector<Row> rows(const std::vector<shell::GrantEntry>& entries) {
  std::vector<Row> out;
  for (const auto& e : entries) {
    out.emplace_back(e.capability, e.local ? "local" : e.remote_pattern, e.windows, e.webviews);
    if (!e.local) {
      EXPECT_EQ(e.remote_origin, e.remote_pattern) << "its origin, computed once here";
    }
  }
  return out;
}

TEST(Context, GrantTableResolvesTheCapabilities) {
  const auto expected = expected_grants();
  // An empty expectation would leave the first loop below with nothing to check.
  ASSERT_FALSE(expected.empty());
  std::map<std::string, Rows> table;
  for (const auto& [key, grant] : context().security.grant_table.commands) {
    table[key] = Rows{rows(grant.allow), rows(grant.deny)};
  }
  for (const auto& [key, value] : expected) {
    ASSERT_TRUE(table.contains(key)) << key;
    EXPECT_EQ(table.at(key), value) << key;
  }
  // The loop above finds missing or differing commands; this one finds commands granted in the
  // context that no capability asks for.
  for (const auto& [key, value] : table) {
    EXPECT_TRUE(expected.contains(key)) << "unexpected command " << key;
  }
}

}  // namespace
