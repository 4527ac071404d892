// The program's own names, as the shell uses them: the shell names no product itself.
//
// Plain data, set by the program in its Context (and, for the update helper and tools that have
// no Context, handed to the updater's functions directly).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace shell {

// The program's package kind record: the one record in its executable that the packaging step
// fills in with the package kind, version and target (shell/updater/platform.hpp has the layout
// and shell::updater::package_kind_bytes builds it). The texts that open the record and its
// target slot are the program's own; the updater reads them from the record itself, so the
// executable holds exactly one copy of them. Empty (no bytes): the program carries no record,
// and no file is found to carry one.
struct PackageKindRecord {
  const volatile char* bytes = nullptr;
  std::size_t kind_tag_size = 0;    // the text before the kind slot
  std::size_t target_tag_size = 0;  // the text before the target slot
};

struct Identity {
  // The program's executable in its application folder, and the update helper beside it.
  std::string program_file_name;
  std::string helper_file_name;
  // The updater's user agent before "/<version>".
  std::string updater_user_agent;
  // The prefix of the environment variables that test builds read ("<prefix>TEST_CA",
  // "<prefix>TEST_PROXY", "<prefix>TEST_UPDATE_PUBKEY").
  std::string environment_prefix;
  // The page's bridge object (window.<bridge_global>) and the name of the bridge's own
  // channels: the isolated world "<bridge_name>-bridge", the message handler "<bridge_name>",
  // the isolated side's functions "__<bridge_name>Emit" and its DOM events "<bridge_name>-...".
  // Letters only. The defaults serve programs (and tests) that name none.
  std::string bridge_global = "shellBridge";
  std::string bridge_name = "shellbridge";
  PackageKindRecord package_kind;
  // The name a person knows the program by in the sentences the shell shows them (a prompt's
  // "<short_name> wants to use your camera"). Empty: the package's name.
  std::string short_name;
};

// The bridge's page scripts name the program's names by the markers "$bridgeGlobal$" and
// "$bridgeName$" (valid in JavaScript names, so the scripts parse as they are); this is `source`
// with the names of `identity` in their place.
inline std::string with_bridge_names(std::string_view source, const Identity& identity) {
  std::string out;
  out.reserve(source.size());
  while (!source.empty()) {
    if (source.starts_with("$bridgeGlobal$")) {
      out += identity.bridge_global;
      source.remove_prefix(14);
    } else if (source.starts_with("$bridgeName$")) {
      out += identity.bridge_name;
      source.remove_prefix(12);
    } else {
      out += source.front();
      source.remove_prefix(1);
    }
  }
  return out;
}

// The content world of the bridge's privileged half.
inline std::string bridge_world(const Identity& identity) {
  return identity.bridge_name + "-bridge";
}

}  // namespace shell
