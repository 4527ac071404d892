// libFuzzer target for minisign files and their Base64 forms (a release manifest's signature, a
// configured key). The input is a signature file, a NUL, then a public-key file; what parses is
// used to verify the input itself, in one piece and through a Verifier fed in two chunks, which
// must agree.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "check.hpp"
#include "shell/updater/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto split = text.find('\0');
  const std::string_view signature_text = text.substr(0, split);
  const std::string_view key_text =
      split == std::string_view::npos ? std::string_view() : text.substr(split + 1);

  (void)shell::updater::decode_signature(signature_text);
  (void)shell::updater::decode_public_key(key_text);
  auto signature = shell::updater::parse_signature_file(signature_text);
  auto key = shell::updater::parse_public_key_file(key_text);
  if (!signature || !key) return 0;

  const std::span<const std::uint8_t> message(data, size);
  const auto whole = shell::updater::verify(*key, *signature, message);
  shell::updater::Verifier verifier(*key, *signature);
  verifier.update(message.first(size / 2));
  verifier.update(message.subspan(size / 2));
  const auto chunked = verifier.finish();
  fuzz::check(whole.has_value() == chunked.has_value() &&
                  (whole.has_value() || whole.error() == chunked.error()),
              "verifying in one piece and in chunks agree", text);
  if (key->key_id != signature->key_id)
    fuzz::check(!whole && whole.error() == shell::updater::different_key_message,
                "a signature by another key is refused as such", text);
  return 0;
}
