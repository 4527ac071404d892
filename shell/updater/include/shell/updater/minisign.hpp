// minisign public keys and signatures, verified with libsodium (Ed25519, BLAKE2b-512).
//
// Keys and signatures are plain values. A Verifier is used by one thread at a time; it keeps
// a BLAKE2b state for prehashed signatures (constant memory) and, for legacy signatures, the
// whole message, which Ed25519 needs in one piece.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sodium.h>

namespace shell::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm : std::uint8_t {
  legacy,     // "Ed": Ed25519 over the message itself
  prehashed,  // "ED": Ed25519 over BLAKE2b-512 of the message
};

struct Signature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};  // over signature || trusted_comment
};

// The contents of a public-key file (comment line, then the Base64 key line).
std::expected<PublicKey, std::string> parse_public_key_file(std::string_view text);
// The Base64 encoding of a public-key file, as configured.
std::expected<PublicKey, std::string> decode_public_key(std::string_view base64);

// The contents of a signature file (four lines).
std::expected<Signature, std::string> parse_signature_file(std::string_view text);
// The Base64 encoding of a signature file, as a release manifest carries it.
std::expected<Signature, std::string> decode_signature(std::string_view base64);

// Base64 text as it is configured, served or handed over (a key file, a signature file) with
// what it decodes to, decoded once, when the text is set; the text stays for whoever must pass it
// on. A value that does not decode keeps its error for the step that needs the value.
template <typename T, std::expected<T, std::string> (*Decode)(std::string_view)>
class Encoded {
public:
  Encoded() : Encoded(std::string()) {}
  Encoded(std::string text) : text_(std::move(text)), value_(Decode(text_)) {}
  Encoded(std::string_view text) : Encoded(std::string(text)) {}
  Encoded(const char* text) : Encoded(std::string(text)) {}

  const std::string& text() const noexcept { return text_; }
  const std::expected<T, std::string>& value() const noexcept { return value_; }

private:
  std::string text_;
  std::expected<T, std::string> value_;
};

// The update key as configured, decoded once.
using EncodedKey = Encoded<PublicKey, decode_public_key>;
// A package's signature as the release manifest carries it, decoded once.
using EncodedSignature = Encoded<Signature, decode_signature>;

inline constexpr std::string_view different_key_message =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view verification_failed_message = "The signature verification failed";

class Verifier {
public:
  Verifier(const PublicKey& key, const Signature& signature);

  void update(std::span<const std::uint8_t> chunk);
  // Checks the key identifier, then the signature, then the global signature over the
  // trusted comment. Call once, after the last chunk.
  std::expected<void, std::string> finish();

private:
  PublicKey key_;
  Signature signature_;
  crypto_generichash_state hash_{};
  std::vector<std::uint8_t> message_;  // legacy form only
};

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> message);
// Verifies the whole of an open file from its start, reading it in chunks (prehashed) or
// mapping it (legacy). The file offset is left unspecified.
std::expected<void, std::string> verify_fd(const PublicKey& key, const Signature& signature,
                                           int fd);

}  // namespace shell::updater
