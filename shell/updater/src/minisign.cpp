/*
 * Parses minisign public keys and signatures and verifies messages against them with libsodium.
 * The decode functions remove an outer Base64 layer and pass the text to the parse functions,
 * which check line count, prefixes, decoded lengths and algorithm letters before filling
 * fixed-size fields. Verification compares key identifiers first, then the signature, then the
 * global signature over the trusted comment. A Verifier takes a message in chunks through update
 * and gives its verdict in finish; verify and verify_fd do the same for a whole buffer and an open
 * file.
 */
#include "shell/updater/minisign.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <shell/platform/fd.hpp>

namespace shell::updater {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
// The trailing space is part of the prefix. parse_signature_file cuts off exactly this many
// characters, and the rest must match byte for byte what the global signature covers.
constexpr std::string_view trusted_prefix = "trusted comment: ";

bool sodium_ready() {
  // The static runs sodium_init once, even with several threads arriving together. It returns 1
  // when the library was already initialised, so only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, const char* ignore) {
  // Room for three bytes per four characters, plus one group for the rounded-down remainder: 10
  // characters give 10 / 4 * 3 + 3 = 9 bytes, where at most 7 are needed.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an `end` pointer, libsodium stops at the first character it cannot use and reports the
  // place instead of failing. Comparing `end` with the end of the text is what refuses trailing
  // junk.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), ignore, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

// Splits into lines on "\n", dropping one "\r" before each and a final empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. Only one final newline is absorbed:
  // "a\n" gives one line, "a\n\n" gives "a" and an empty line, which changes the counts the
  // parsers check.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Does no bounds check: `in` must hold at least offset + N bytes, so callers test the decoded size
// first.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& in, std::size_t offset) {
  std::memcpy(out.data(), in.data() + offset, N);
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix))
    return std::unexpected("the update public key is not a minisign public-key file");
  // The 42 bytes are two algorithm letters, the key identifier from byte 2 and the 32-byte key
  // from byte 10. No characters are ignored here, so a stray space in the line is refused.
  auto bytes = base64_decode(lines[1], nullptr);
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return std::unexpected("the update public key is not a minisign Ed25519 public key");
  PublicKey key;
  copy_to(key.key_id, *bytes, 2);
  copy_to(key.key, *bytes, 10);
  return key;
}

std::expected<PublicKey, std::string> decode_public_key(std::string_view base64) {
  // Whitespace is skipped in this outer layer, so a wrapped or newline-terminated value decodes.
  // The decoded buffer dies on return, which is fine because PublicKey holds copies of its bytes.
  auto file = base64_decode(base64, " \t\r\n");
  if (!file)
    return std::unexpected(
        "the update public key could not be decoded: it must be the Base64 encoding of a minisign public-key file");
  return parse_public_key_file(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

std::expected<Signature, std::string> parse_signature_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
    return std::unexpected("the update signature is not a minisign signature file");
  // The 74 bytes are two algorithm letters, the key identifier from byte 2 and the 64-byte
  // signature from byte 10. The second letter tells whether the message itself or its digest was
  // signed.
  auto bytes = base64_decode(lines[1], nullptr);
  if (!bytes || bytes->size() != 74 || (*bytes)[0] != 'E')
    return std::unexpected("the update signature is not a minisign Ed25519 signature");
  Signature sig;
  if ((*bytes)[1] == 'd')
    sig.algorithm = SignatureAlgorithm::legacy;
  else if ((*bytes)[1] == 'D')
    sig.algorithm = SignatureAlgorithm::prehashed;
  else
    return std::unexpected("the update signature uses an unknown minisign algorithm");
  copy_to(sig.key_id, *bytes, 2);
  copy_to(sig.signature, *bytes, 10);
  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = base64_decode(lines[3], nullptr);
  if (!global || global->size() != 64)
    return std::unexpected("the update signature's global signature is not a minisign signature");
  copy_to(sig.global_signature, *global, 0);
  return sig;
}

std::expected<Signature, std::string> decode_signature(std::string_view base64) {
  auto file = base64_decode(base64, " \t\r\n");
  if (!file)
    return std::unexpected(
        "the update signature could not be decoded: it must be the Base64 encoding of a minisign signature file");
  return parse_signature_file(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

namespace {

// The last two checks shared by every form: the signature over `signed_bytes` (the message, or
// its BLAKE2b-512 digest for the prehashed form), then the global signature over the trusted
// comment. The key identifier has been compared before.
std::expected<void, std::string> check_signatures(const PublicKey& key, const Signature& signature,
                                                  std::span<const std::uint8_t> signed_bytes) {
  if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes.data(), signed_bytes.size(),
                                  key.key.data()) != 0)
    return std::unexpected(std::string(verification_failed_message));
  // The global signature covers the 64 signature bytes followed by the trusted comment, which
  // binds the comment to this one signature.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return std::unexpected(std::string(verification_failed_message));
  return {};
}

}  // namespace

Verifier::Verifier(const PublicKey& key, const Signature& signature) : key_(key), signature_(signature) {
  sodium_ready();
  // The unkeyed hash state is set up only for the prehashed form; the legacy form gathers the
  // message in message_ instead.
  if (signature_.algorithm == SignatureAlgorithm::prehashed)
    crypto_generichash_init(&hash_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void Verifier::update(std::span<const std::uint8_t> chunk) {
  if (signature_.algorithm == SignatureAlgorithm::prehashed)
    crypto_generichash_update(&hash_, chunk.data(), chunk.size());
  else
    message_.insert(message_.end(), chunk.begin(), chunk.end());
}

std::expected<void, std::string> Verifier::finish() {
  // A differing identifier gets its own message, so a signature made with another key can be told
  // from altered data.
  if (signature_.key_id != key_.key_id) return std::unexpected(std::string(different_key_message));
  if (signature_.algorithm == SignatureAlgorithm::legacy) {
    auto result = check_signatures(key_, signature_, message_);
    // Swapping with an empty vector releases the memory, which clear() would not. A Verifier is
    // therefore good for one finish only.
    std::vector<std::uint8_t>().swap(message_);
    return result;
  }
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  // The digest length must equal the one given to crypto_generichash_init, hence the same constant
  // in both places.
  crypto_generichash_final(&hash_, digest.data(), digest.size());
  return check_signatures(key_, signature_, digest);
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> message) {
  if (signature.algorithm == SignatureAlgorithm::legacy) {
    // The caller's buffer goes straight to Ed25519 rather than being copied into a Verifier.
    sodium_ready();
    if (signature.key_id != key.key_id) return std::unexpected(std::string(different_key_message));
    return check_signatures(key, signature, message);
  }
  Verifier verifier(key, signature);
  verifier.update(message);
  return verifier.finish();
}

std::expected<void, std::string> verify_fd(const PublicKey& key, const Signature& signature, int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(std::string("could not read the update package: ") + std::strerror(errno));
  if (signature.algorithm == SignatureAlgorithm::legacy) {
    auto size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file is verified as an empty message.
    if (size == 0) return verify(key, signature, {});
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return std::unexpected(std::string("could not read the update package: ") + std::strerror(errno));
    // The mapping must last until verify returns; the result keeps no pointer into it.
    auto result = verify(key, signature, {static_cast<const std::uint8_t*>(map), size});
    munmap(map, size);
    return result;
  }
  Verifier verifier(key, signature);
  // The prehashed form needs only 64 KiB at a time, whatever the package size. Reading by explicit
  // offset from 0 covers the whole file wherever the descriptor stands.
  std::vector<std::uint8_t> buffer(1 << 16);
  off_t offset = 0;
  while (true) {
    const ssize_t n = platform::pread_some(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) return std::unexpected(std::string("could not read the update package: ") + std::strerror(errno));
    if (n == 0) break;
    verifier.update({buffer.data(), static_cast<std::size_t>(n)});
    offset += n;
  }
  return verifier.finish();
}

}  // namespace shell::updater
