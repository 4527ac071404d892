/*
 * Turns the built-in configuration into the shell's Context, copying its text and bytes into owned
 * strings and vectors. build_context fills one section after another and stops at the first
 * required value that does not parse, so the caller gets either a finished context or an error
 * message. identity supplies the build-time names and the package kind.
 */
#include "program/context.hpp"

#include <configuration/built_in.hpp>
#include <nlohmann/json.hpp>
#include <shell/updater/platform.hpp>
#include <url/url.hpp>
#include <vornix/build_settings.hpp>

namespace program {
namespace {

// The one package kind record of the program, filled in by the packaging step.
[[gnu::used]] volatile const auto package_kind_record =
    shell::updater::package_kind_bytes(build::package_kind_tag, build::package_target_tag);

// Converts the configured entries in order. Local entries become local_pages grants without a
// remote pattern; the others become remote_pages grants that carry it. Windows and webviews are
// copied first so that they can be moved into the new entry.
std::vector<shell::GrantEntry> grant_entries(std::span<const configuration::GrantEntry> entries) {
  std::vector<shell::GrantEntry> list;
  list.reserve(entries.size());
  for (const auto& entry : entries) {
    std::vector<std::string> windows(entry.windows.begin(), entry.windows.end());
    std::vector<std::string> webviews(entry.webviews.begin(), entry.webviews.end());
    list.push_back(entry.local
                       ? shell::GrantEntry::local_pages(std::string(entry.capability),
                                                        std::move(windows), std::move(webviews))
                       : shell::GrantEntry::remote_pages(std::string(entry.capability),
                                                         std::string(entry.remote_pattern),
                                                         std::move(windows), std::move(webviews)));
  }
  return list;
}

}  // namespace

// The package kind is read from the volatile record at run time. The qualifier stops the compiler
// from replacing that read with the value known at build time, which the packaging step may since
// have changed.
shell::Identity identity() {
  return shell::Identity{.program_file_name = std::string(build::program_file_name),
                         .helper_file_name = std::string(build::helper_file_name),
                         .updater_user_agent = std::string(build::updater_user_agent),
                         .environment_prefix = std::string(build::environment_prefix),
                         .bridge_global = std::string(build::bridge_global),
                         .bridge_name = std::string(build::bridge_name),
                         .package_kind = package_kind_record.record(),
                         // As the tray's items and tooltip call it ("Quit Vornix").
                         .short_name = "Vornix"};
}

std::expected<shell::Context, std::string> build_context() {
  const configuration::BuiltIn& data = configuration::built_in();
  shell::Context context;
  context.identifier = std::string(data.identifier);
  context.identity = identity();

  auto version = shell::Version::parse(data.package.version);
  if (!version) return std::unexpected("the version is not a semantic version");
  context.package.name = std::string(data.package.product_name);
  context.package.version = std::move(*version);
  context.package.authors = std::string(data.package.authors);
  context.package.description = std::string(data.package.description);
  context.package.crate_name = std::string(data.package.package_name);

  // Checked only for validity; the parsed result is discarded and the address is not stored in the
  // context.
  if (!url::Url::parse(data.development_url))
    return std::unexpected("the development URL does not parse");

  for (const configuration::Window& source : data.windows) {
    // Parsing is only a check here too: the window keeps the address as the original text.
    if (!url::Url::parse(source.url)) return std::unexpected("the URL of a window does not parse");
    shell::WindowConfig window;
    window.label = std::string(source.label);
    window.url = std::string(source.url);
    window.title = std::string(source.title);
    window.width = source.width;
    window.height = source.height;
    // Zero or less means no minimum: the field then keeps its default instead of becoming a limit
    // of zero.
    if (source.min_width > 0) window.min_width = source.min_width;
    if (source.min_height > 0) window.min_height = source.min_height;
    window.center = source.center;
    window.background_color = shell::Rgba{source.background[0], source.background[1],
                                          source.background[2], source.background[3]};
    window.zoom_hotkeys_enabled = source.zoom_hotkeys;
    window.devtools = source.devtools;
    context.windows.push_back(std::move(window));
  }

  for (const auto capability : data.capabilities)
    context.security.capabilities.emplace_back(capability);
  context.security.csp = std::nullopt;
  // Allow and deny lists stay separate under the command's key; no conflict between them is
  // resolved here.
  for (const configuration::CommandGrant& grant : data.grants) {
    context.security.grant_table.commands.emplace(
        std::string(grant.key),
        shell::CommandGrant{grant_entries(grant.allow), grant_entries(grant.deny)});
  }

  for (const configuration::Plugin& plugin : data.plugins) {
    // The last argument turns exceptions off, so malformed text gives a discarded value and
    // build_context can return an error instead of throwing.
    nlohmann::json value = nlohmann::json::parse(plugin.json, nullptr, false);
    if (value.is_discarded()) return std::unexpected("the settings of a plug-in do not parse");
    context.plugins.emplace(std::string(plugin.name), std::move(value));
  }

  context.assets.origin = std::string(build::asset_origin);
  // Assets are copied exactly as stored, with no decoding at this point.
  for (const configuration::Asset& asset : data.assets) {
    context.assets.files.emplace(
        std::string(asset.key),
        std::vector<std::uint8_t>(asset.stored.begin(), asset.stored.end()));
  }
  for (const auto hash : data.csp_script_hashes)
    context.assets.csp_script_hashes.emplace_back(hash);

  const configuration::Icon& icon = data.default_window_icon;
  shell::Image image{icon.width, icon.height,
                     std::vector<std::uint8_t>(icon.rgba.begin(), icon.rgba.end())};
  // An icon that fails valid() is left out without an error, so code that uses default_window_icon
  // must cope with its absence, as the tray setup does.
  if (image.valid()) context.default_window_icon = std::move(image);
  for (const configuration::Icon& larger : data.larger_window_icons) {
    shell::Image sized{larger.width, larger.height,
                       std::vector<std::uint8_t>(larger.rgba.begin(), larger.rgba.end())};
    if (sized.valid()) context.larger_window_icons.push_back(std::move(sized));
  }
  return context;
}

}  // namespace program
