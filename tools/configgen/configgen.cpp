// Build-time generator of the built-in configuration
// (configuration/include/configuration/built_in.hpp).
//
// Reads the application configuration, the capability definitions and the permission files,
// replaces ${name} placeholders with build settings, compresses the front-end files with brotli,
// hashes the scripts, decodes the first bundle PNG into RGBA and resolves the capabilities into
// one grant list per command key. Writes a C++ source file of constant data. Any inconsistency
// is an error: the generator prints it and exits non-zero, and the build stops.
//
// Usage: vornix_configgen --root DIR --config FILE --capabilities DIR --permissions FILE
//                         --catalogue FILE --project-version X.Y.Z --out FILE [--set name=value]...

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <png.h>
#include <sodium.h>

#include <nlohmann/json.hpp>
#include <shell/version.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The generator is a one-shot build tool: errors travel as exceptions up to main, which prints
// them and fails the build step.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& message) {
  throw Failure(message);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  const std::string text = read_text(path);
  return {text.begin(), text.end()};
}

json read_json(const fs::path& path) {
  const std::string text = read_text(path);
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) fail(path.string() + ": not valid JSON");
  return value;
}

using Settings = std::map<std::string, std::string>;

std::string substitute(const std::string& text, const Settings& settings,
                       const std::string& where) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = text.find("${", pos);
    if (start == std::string::npos) break;
    const std::size_t end = text.find('}', start);
    if (end == std::string::npos) fail(where + ": unterminated placeholder in \"" + text + "\"");
    const std::string name = text.substr(start + 2, end - start - 2);
    const auto it = settings.find(name);
    if (it == settings.end()) fail(where + ": unknown placeholder ${" + name + "}");
    if (it->second.empty()) fail(where + ": build setting " + name + " is empty");
    out += text.substr(pos, start - pos);
    out += it->second;
    pos = end + 1;
  }
  out += text.substr(pos);
  return out;
}

void substitute_all(json& value, const Settings& settings, const std::string& where) {
  if (value.is_string()) {
    value = substitute(value.get<std::string>(), settings, where);
  } else if (value.is_array() || value.is_object()) {
    for (auto& child : value) substitute_all(child, settings, where);
  }
}

const json& member(const json& object, const std::string& key, const std::string& where) {
  if (!object.is_object() || !object.contains(key)) fail(where + ": missing \"" + key + "\"");
  return object.at(key);
}

std::string string_member(const json& object, const std::string& key, const std::string& where) {
  const json& value = member(object, key, where);
  if (!value.is_string()) fail(where + ": \"" + key + "\" must be a string");
  return value.get<std::string>();
}

std::vector<std::string> string_list(const json& value, const std::string& where) {
  if (!value.is_array()) fail(where + ": expected an array of strings");
  std::vector<std::string> out;
  for (const json& item : value) {
    if (!item.is_string()) fail(where + ": expected an array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

double number_member(const json& object, const std::string& key, const std::string& where,
                     std::optional<double> fallback = std::nullopt) {
  if (!object.contains(key)) {
    if (fallback) return *fallback;
    fail(where + ": missing \"" + key + "\"");
  }
  const json& value = object.at(key);
  if (!value.is_number() || value.get<double>() < 0)
    fail(where + ": \"" + key + "\" must be a non-negative number");
  return value.get<double>();
}

bool bool_member(const json& object, const std::string& key, bool fallback,
                 const std::string& where) {
  if (!object.contains(key)) return fallback;
  if (!object.at(key).is_boolean()) fail(where + ": \"" + key + "\" must be true or false");
  return object.at(key).get<bool>();
}

// C++ literal helpers ---------------------------------------------------------------------------

std::string quote(std::string_view text) {
  std::string out = "std::string_view{\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u >= 0x20 && u < 0x7f && c != '?') {
      out += c;
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\%03o", u);  // octal: never swallows a next digit
      out += buffer;
    }
  }
  out += "\", " + std::to_string(text.size()) + "}";
  return out;
}

std::string byte_array(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  std::string out = "constexpr std::uint8_t " + name + "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out += "\n    ";
    out += std::to_string(bytes[i]);
    out += ',';
  }
  if (bytes.empty()) out += "0";
  out += "\n};\n";
  return out;
}

std::string string_array(const std::string& name, const std::vector<std::string>& items) {
  std::string out = "constexpr std::string_view " + name + "[] = {";
  for (const std::string& item : items) out += "\n    " + quote(item) + ",";
  if (items.empty()) out += quote("");
  out += "\n};\n";
  return out;
}

std::string span_of(const std::string& name, std::size_t count) {
  if (count == 0) return "{}";
  return "std::span{" + name + "}";
}

std::string number(double value) {
  std::ostringstream out;
  out.precision(17);
  out << value;
  std::string text = out.str();
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Assets ----------------------------------------------------------------------------------------

std::vector<std::uint8_t> brotli_compress(const std::vector<std::uint8_t>& input,
                                          const std::string& what) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(input.size()) + 64);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             input.size(), input.data(), &size, out.data())) {
    fail("brotli compression of " + what + " failed");
  }
  out.resize(size);
  std::vector<std::uint8_t> check(input.size() + 1);
  std::size_t check_size = check.size();
  if (BrotliDecoderDecompress(out.size(), out.data(), &check_size, check.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      check_size != input.size() || !std::equal(input.begin(), input.end(), check.begin())) {
    fail("brotli round trip of " + what + " failed");
  }
  return out;
}

std::string csp_hash(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

struct AssetOut {
  std::string key;
  std::vector<std::uint8_t> stored;
  std::size_t served_size;
};

std::vector<AssetOut> collect_assets(const fs::path& dist, std::vector<std::string>& hashes) {
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) {
    fail("front-end folder " + dist.string() + " does not exist: the embedded pages are missing");
  }
  std::vector<AssetOut> assets;
  for (auto it = fs::recursive_directory_iterator(dist); it != fs::recursive_directory_iterator();
       ++it) {
    if (!it->is_regular_file()) continue;
    const std::string relative = fs::relative(it->path(), dist).generic_string();
    const std::vector<std::uint8_t> bytes = read_bytes(it->path());
    assets.push_back({"/" + relative, brotli_compress(bytes, relative), bytes.size()});
    if (it->path().extension() == ".js") hashes.push_back(csp_hash(bytes));
  }
  std::sort(assets.begin(), assets.end(),
            [](const auto& a, const auto& b) { return a.key < b.key; });
  std::sort(hashes.begin(), hashes.end());
  if (assets.empty()) fail("front-end folder " + dist.string() + " holds no files");
  if (std::none_of(assets.begin(), assets.end(),
                   [](const auto& a) { return a.key == "/index.html"; })) {
    fail("front-end folder " + dist.string() + " has no index.html");
  }
  return assets;
}

// Icon ------------------------------------------------------------------------------------------

struct IconOut {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

IconOut decode_png(const fs::path& path) {
  const std::vector<std::uint8_t> file = read_bytes(path);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
    fail(path.string() + ": " + image.message);
  }
  image.format = PNG_FORMAT_RGBA;
  IconOut icon;
  icon.width = image.width;
  icon.height = image.height;
  icon.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) {
    const std::string message = image.message;
    png_image_free(&image);
    fail(path.string() + ": " + message);
  }
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    fail(path.string() + ": unexpected decoded size");
  }
  return icon;
}

// Grant table -----------------------------------------------------------------------------------

struct PermissionDef {
  std::string prefix;  // "" for the application's own, "plugin:<name>|" otherwise
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct EntryOut {
  std::string capability;
  bool local = false;
  std::string pattern;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

struct GrantOut {
  std::vector<EntryOut> allow;
  std::vector<EntryOut> deny;
};

void add_permissions(std::map<std::string, PermissionDef>& defs, const json& list, bool platform,
                     const std::string& where) {
  if (!list.is_array()) fail(where + ": expected an array of permissions");
  for (const json& item : list) {
    const std::string id = string_member(item, "identifier", where);
    const json& commands = member(item, "commands", where + " " + id);
    PermissionDef def;
    if (platform) def.prefix = "plugin:" + string_member(item, "plugin", where + " " + id) + "|";
    def.allow = string_list(member(commands, "allow", where + " " + id), where + " " + id);
    def.deny = commands.contains("deny") ? string_list(commands.at("deny"), where + " " + id)
                                         : std::vector<std::string>{};
    if (!defs.emplace(id, std::move(def)).second)
      fail(where + ": permission " + id + " defined twice");
  }
}

void check_pattern(const std::string& pattern, const std::string& where) {
  const std::size_t sep = pattern.find("://");
  if (sep == std::string::npos ||
      (pattern.substr(0, sep) != "https" && pattern.substr(0, sep) != "http")) {
    fail(where + ": remote pattern \"" + pattern + "\" must be http(s)://host");
  }
  const std::string host = pattern.substr(sep + 3);
  if (host.empty() || host.find_first_of("/?#@ *") != std::string::npos) {
    fail(where + ": remote pattern \"" + pattern + "\" must name a host only");
  }
}

std::map<std::string, GrantOut> resolve_grants(const std::vector<std::string>& capability_ids,
                                               const fs::path& capability_dir,
                                               const std::map<std::string, PermissionDef>& defs,
                                               const Settings& settings) {
  std::map<std::string, GrantOut> table;
  std::set<std::string> seen;
  for (const std::string& id : capability_ids) {
    if (!seen.insert(id).second) fail("capability " + id + " listed twice");
    const fs::path file = capability_dir / (id + ".json");
    const std::string where = file.string();
    json capability = read_json(file);
    substitute_all(capability, settings, where);
    if (string_member(capability, "identifier", where) != id)
      fail(where + ": identifier is not " + id);
    const auto windows = string_list(member(capability, "windows", where), where);
    const auto webviews = capability.contains("webviews")
                              ? string_list(capability.at("webviews"), where)
                              : std::vector<std::string>{};
    if (windows.empty() && webviews.empty()) fail(where + ": applies to no window and no web view");
    const bool local = bool_member(capability, "local", false, where);
    const bool remote = capability.contains("remote");
    if (local == remote) fail(where + ": give exactly one of \"local\": true or \"remote\"");
    std::vector<EntryOut> contexts;
    if (local) {
      contexts.push_back({id, true, "", windows, webviews});
    } else {
      const auto urls = string_list(member(capability.at("remote"), "urls", where), where);
      if (urls.empty()) fail(where + ": remote context without URLs");
      for (const std::string& url : urls) {
        check_pattern(url, where);
        contexts.push_back({id, false, url, windows, webviews});
      }
    }
    for (const std::string& permission :
         string_list(member(capability, "permissions", where), where)) {
      const auto def = defs.find(permission);
      if (def == defs.end()) fail(where + ": unknown permission " + permission);
      for (const std::string& command : def->second.allow) {
        auto& list = table[def->second.prefix + command].allow;
        list.insert(list.end(), contexts.begin(), contexts.end());
      }
      for (const std::string& command : def->second.deny) {
        auto& list = table[def->second.prefix + command].deny;
        list.insert(list.end(), contexts.begin(), contexts.end());
      }
    }
  }
  return table;
}

// Output ----------------------------------------------------------------------------------------

struct Arguments {
  fs::path root, config, capabilities, permissions, catalogue, out;
  std::string project_version;
  Settings settings;
};

Arguments parse_arguments(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) fail("missing value for " + flag);
    const std::string value = argv[++i];
    if (flag == "--root")
      args.root = value;
    else if (flag == "--config")
      args.config = value;
    else if (flag == "--capabilities")
      args.capabilities = value;
    else if (flag == "--permissions")
      args.permissions = value;
    else if (flag == "--catalogue")
      args.catalogue = value;
    else if (flag == "--out")
      args.out = value;
    else if (flag == "--project-version")
      args.project_version = value;
    else if (flag == "--set") {
      const std::size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0) fail("--set expects name=value, got " + value);
      args.settings[value.substr(0, eq)] = value.substr(eq + 1);
    } else {
      fail("unknown argument " + flag);
    }
  }
  if (args.root.empty() || args.config.empty() || args.capabilities.empty() ||
      args.permissions.empty() || args.catalogue.empty() || args.out.empty() ||
      args.project_version.empty()) {
    fail(
        "usage: vornix_configgen --root DIR --config FILE --capabilities DIR --permissions FILE "
        "--catalogue FILE --project-version X.Y.Z --out FILE [--set name=value]...");
  }
  return args;
}

std::string entry_list(const std::string& name, const std::vector<EntryOut>& entries,
                       std::string& prelude, int& counter) {
  if (entries.empty()) return "{}";
  std::string body = "constexpr configuration::GrantEntry " + name + "[] = {";
  for (const EntryOut& e : entries) {
    const std::string w = "grant_windows_" + std::to_string(counter);
    const std::string v = "grant_webviews_" + std::to_string(counter);
    ++counter;
    prelude += string_array(w, e.windows);
    if (!e.webviews.empty()) prelude += string_array(v, e.webviews);
    body += "\n    {" + quote(e.capability) + ", " + (e.local ? "true" : "false") + ", " +
            quote(e.pattern) + ", " + span_of(w, e.windows.size()) + ", " +
            span_of(v, e.webviews.size()) + "},";
  }
  body += "\n};\n";
  prelude += body;
  return "std::span{" + name + "}";
}

int generate(const Arguments& args) {
  if (sodium_init() < 0) fail("libsodium failed to initialise");
  json config = read_json(args.config);
  const std::string where = args.config.string();
  substitute_all(config, args.settings, where);

  const std::string version = string_member(config, "version", where);
  const auto parsed_version = shell::Version::parse(version);
  if (!parsed_version || !parsed_version->is_core())
    fail(where + ": version \"" + version + "\" is not a semantic version X.Y.Z");
  if (version != args.project_version) {
    fail(where + ": version " + version + " differs from the project version " +
         args.project_version);
  }
  const json& package = member(config, "package", where);
  const json& build = member(config, "build", where);
  const json& app = member(config, "app", where);
  const json& security = member(app, "security", where);
  if (security.contains("csp") && !security.at("csp").is_null())
    fail(where + ": a content-security policy is not supported");

  std::string out;
  out += "// Generated by vornix_configgen from configuration/. Do not edit.\n";
  out += "#include \"configuration/built_in.hpp\"\n\n#include <span>\n\nnamespace {\n\n";
  out += "using namespace std::string_view_literals;\n\n";

  // Windows.
  const json& windows = member(app, "windows", where);
  if (!windows.is_array() || windows.empty())
    fail(where + ": app.windows must list at least one window");
  std::string window_rows;
  std::set<std::string> labels;
  for (const json& w : windows) {
    const std::string label = string_member(w, "label", where);
    if (!labels.insert(label).second) fail(where + ": window label " + label + " used twice");
    const std::string wh = where + " window " + label;
    const json& bg = member(w, "backgroundColor", wh);
    if (!bg.is_array() || bg.size() != 4) fail(wh + ": backgroundColor must be [r, g, b, a]");
    std::string colour;
    for (const json& c : bg) {
      if (!c.is_number_integer() || c.get<int>() < 0 || c.get<int>() > 255)
        fail(wh + ": colour components are 0..255");
      colour += std::to_string(c.get<int>()) + ",";
    }
    window_rows += "\n    {" + quote(label) + ", " + quote(string_member(w, "url", wh)) + ", " +
                   quote(string_member(w, "title", wh)) + ", " +
                   number(number_member(w, "width", wh)) + ", " +
                   number(number_member(w, "height", wh)) + ", " +
                   number(number_member(w, "minWidth", wh, 0.0)) + ", " +
                   number(number_member(w, "minHeight", wh, 0.0)) + ", " +
                   (bool_member(w, "center", false, wh) ? "true" : "false") + ", {" + colour +
                   "}, " + (bool_member(w, "zoomHotkeysEnabled", false, wh) ? "true" : "false") +
                   ", " + (bool_member(w, "devtools", false, wh) ? "true" : "false") + "},";
  }
  out += "constexpr configuration::Window windows[] = {" + window_rows + "\n};\n";

  const auto capabilities = string_list(member(security, "capabilities", where), where);
  out += string_array("capabilities", capabilities);
  const auto icons = string_list(member(member(config, "bundle", where), "icon", where), where);
  out += string_array("bundle_icons", icons);

  // Plug-in settings.
  const json& plugins = member(config, "plugins", where);
  if (!plugins.is_object()) fail(where + ": plugins must be an object");
  std::string plugin_rows;
  for (const auto& [name, value] : plugins.items()) {
    plugin_rows += "\n    {" + quote(name) + ", " + quote(value.dump()) + "},";
  }
  out += "constexpr configuration::Plugin plugins[] = {" + plugin_rows + "\n};\n";

  // Assets.
  const std::string frontend = string_member(build, "frontendDist", where);
  std::vector<std::string> hashes;
  const auto assets = collect_assets(args.root / frontend, hashes);
  std::string asset_rows;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const std::string name = "asset_" + std::to_string(i);
    out += byte_array(name, assets[i].stored);
    asset_rows += "\n    {" + quote(assets[i].key) + ", std::span{" + name + "}, " +
                  std::to_string(assets[i].served_size) + "},";
  }
  out += "constexpr configuration::Asset assets[] = {" + asset_rows + "\n};\n";
  out += string_array("csp_script_hashes", hashes);

  // Default window icon: the first PNG of the bundle icons.
  const auto png = std::find_if(icons.begin(), icons.end(),
                                [](const std::string& p) { return p.ends_with(".png"); });
  if (png == icons.end()) fail(where + ": bundle.icon lists no PNG for the default window icon");
  const IconOut icon = decode_png(args.root / *png);
  out += byte_array("icon_rgba", icon.rgba);
  // Larger sizes of it, for displays at scale 2 and up: a 32-pixel icon at scale 4 needs 128
  // pixels, and each larger size would add a quarter of a megabyte to the program.
  std::map<std::uint32_t, IconOut> larger;
  for (auto it = std::next(png); it != icons.end(); ++it) {
    if (!it->ends_with(".png")) continue;
    IconOut other = decode_png(args.root / *it);
    if (other.width != other.height) fail(*it + ": the icon is not square");
    if (other.width > icon.width && other.width <= 128) larger.emplace(other.width, other);
  }
  std::string larger_rows;
  for (const auto& [size, other] : larger) {
    const std::string name = "icon_rgba_" + std::to_string(size);
    out += byte_array(name, other.rgba);
    larger_rows += "\n    {" + std::to_string(size) + ", " + std::to_string(size) + ", std::span{" +
                   name + "}},";
  }
  if (!larger.empty()) {
    out += "constexpr configuration::Icon larger_window_icons[] = {" + larger_rows + "\n};\n";
  }

  // Grant table.
  std::map<std::string, PermissionDef> defs;
  add_permissions(defs,
                  member(read_json(args.permissions), "permissions", args.permissions.string()),
                  false, args.permissions.string());
  add_permissions(defs, member(read_json(args.catalogue), "sets", args.catalogue.string()), true,
                  args.catalogue.string());
  const auto table = resolve_grants(capabilities, args.capabilities, defs, args.settings);
  std::string prelude;
  std::string grant_rows;
  int counter = 0;
  int index = 0;
  for (const auto& [key, grant] : table) {
    const std::string allow =
        entry_list("grant_allow_" + std::to_string(index), grant.allow, prelude, counter);
    const std::string deny =
        entry_list("grant_deny_" + std::to_string(index), grant.deny, prelude, counter);
    grant_rows += "\n    {" + quote(key) + ", " + allow + ", " + deny + "},";
    ++index;
  }
  out += prelude;
  out += "constexpr configuration::CommandGrant grants[] = {" + grant_rows + "\n};\n";

  out += "\nconstexpr configuration::BuiltIn record{\n";
  out += "    " + quote(string_member(config, "identifier", where)) + ",\n";
  out += "    {" + quote(string_member(config, "productName", where)) + ", " + quote(version) +
         ", " + quote(string_member(package, "authors", where)) + ", " +
         quote(string_member(package, "description", where)) + ", " +
         quote(string_member(package, "name", where)) + "},\n";
  out += "    std::span{windows},\n    " + span_of("capabilities", capabilities.size()) + ",\n";
  out += "    " + quote(string_member(build, "devUrl", where)) + ",\n";
  out += "    " + quote(frontend) + ",\n";
  out += "    std::span{bundle_icons},\n";
  out += "    " + span_of("plugins", plugins.size()) + ",\n";
  out += "    std::span{assets},\n";
  out += "    " + span_of("csp_script_hashes", hashes.size()) + ",\n";
  out += "    {" + std::to_string(icon.width) + ", " + std::to_string(icon.height) +
         ", std::span{icon_rgba}},\n";
  out += "    std::span{grants},\n";
  out += "    " + span_of("larger_window_icons", larger.size()) + ",\n};\n\n}  // namespace\n\n";
  out += "const configuration::BuiltIn& configuration::built_in() noexcept { return record; }\n";

  // Write beside the target and rename, so an interrupted run never leaves half a file.
  const fs::path temporary = args.out.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) fail("cannot write " + temporary.string());
    file << out;
    if (!file.flush()) fail("cannot write " + temporary.string());
  }
  fs::rename(temporary, args.out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return generate(parse_arguments(argc, argv));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vornix_configgen: error: %s\n", error.what());
    return 1;
  }
}
