// libFuzzer target for what pages, links and the update server hand the shell. The first byte
// chooses the reader, the rest is its input:
//   0  a bridge message: decoding never fails loudly, and a decoded message's reply is JSON that
//      reads back with the same id and value;
//   1  a release manifest: validation, then package selection for this machine;
//   2  minisign files: a signature and a public key, then a verification with what parsed;
//   3  a deep link: whatever kind it is classified as, its target is a hub URL the navigation
//      policy loads in place.
// A broken invariant aborts, which libFuzzer reports with the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <vornix/build_settings.hpp>

#include "lib/deep_link_classify.hpp"
#include "lib/navigation_decision.hpp"
#include "shell/ipc.hpp"
#include "shell/updater/manifest.hpp"
#include "shell/updater/minisign.hpp"
#include "url/url.hpp"

namespace {

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n  input: %.*s\n", what,
               static_cast<int>(input.size()), input.data());
  std::abort();
}

void bridge_message(std::string_view text) {
  auto message = shell::decode_ipc_message(text);
  if (!message) return;
  const std::string reply = shell::encode_ipc_reply(message->id, true, message->args);
  auto back = nlohmann::json::parse(reply, nullptr, /*allow_exceptions=*/false);
  check(back.is_object(), "a reply is a JSON object", text);
  check(back["id"] == message->id, "a reply keeps the id", text);
  check(back["ok"] == true && back["value"] == message->args, "a reply keeps the value", text);
}

void release_manifest(std::string_view text) {
  auto manifest = shell::updater::parse_manifest_text(text);
  if (!manifest) return;
  const auto fallbacks = shell::updater::fallback_targets("linux", "x86_64", "tar.gz");
  (void)shell::updater::select_package(*manifest, fallbacks, std::nullopt);
  (void)shell::updater::select_package(*manifest, fallbacks, std::string("linux-x86_64"));
}

void minisign_files(std::string_view text) {
  // Both files from one input: the signature file up to the first NUL, the key file after it.
  const auto split = text.find('\0');
  const std::string_view signature_text = text.substr(0, split);
  const std::string_view key_text =
      split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
  auto signature = shell::updater::parse_signature_file(signature_text);
  auto key = shell::updater::parse_public_key_file(key_text);
  if (!signature || !key) return;
  const std::vector<std::uint8_t> message(text.begin(), text.end());
  (void)shell::updater::verify(*key, *signature, std::span<const std::uint8_t>(message));
}

void deep_link(std::string_view text) {
  auto link = url::Url::parse(text);
  if (!link) return;
  (void)hub::decide_navigation(*link);
  auto classified = hub::classify_deep_link(*link);
  if (!classified) return;
  const url::Url& target = classified->target;
  check(target.scheme() == "https" && target.host_string() == build::hub_host,
        "a deep link leads to the hub host over https", text);
  check(hub::decide_navigation(target) == hub::NavigationDecision::allow,
        "a deep link's target loads in place", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: bridge_message(input); break;
    case 1: release_manifest(input); break;
    case 2: minisign_files(input); break;
    default: deep_link(input); break;
  }
  return 0;
}
