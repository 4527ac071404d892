#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <ostream>
#include <string>

#include "shell/updater/minisign.hpp"
#include "support.hpp"

namespace {

namespace su = shell::updater;
using updater_test::base64;

// Keys and signatures come from the minisign tool, made fresh for each run.
class UpdaterMinisign : public testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = new updater_test::TempDir;
    key = updater_test::generate_key(dir->path(), "release");
    other_key = updater_test::generate_key(dir->path(), "other");
    std::mt19937 rng(7);
    package.resize(300000);
    for (auto& c : package) c = static_cast<char>(rng());
    package_file = *dir / "package.tar.gz";
    updater_test::write_text(package_file, package);
    prehashed = updater_test::sign(key, package_file);
    legacy = updater_test::sign(key, package_file, /*legacy=*/true);
    by_other_key = updater_test::sign(other_key, package_file);
  }
  static void TearDownTestSuite() { delete dir; }

  static su::PublicKey public_key(const updater_test::KeyPair& k) {
    return su::decode_public_key(k.pubkey_base64()).value();
  }
  static std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

  static inline updater_test::TempDir* dir;
  static inline updater_test::KeyPair key, other_key;
  static inline std::string package, prehashed, legacy, by_other_key;
  static inline std::filesystem::path package_file;
};

std::string with_trusted_comment(const std::string& sig_file, const std::string& comment) {
  auto start = sig_file.find("\ntrusted comment: ") + 18;
  auto end = sig_file.find('\n', start);
  return sig_file.substr(0, start) + comment + sig_file.substr(end);
}

struct VerifyCase {
  const char* name;
  enum { prehashed, legacy, other_key, altered_comment, legacy_altered_comment } signature;
  bool flip_byte;
  const char* error;  // nullptr: verifies
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class UpdaterMinisignVerify : public UpdaterMinisign, public testing::WithParamInterface<VerifyCase> {};

// Every case runs through the three entry points: whole buffer, chunked stream, file.
TEST_P(UpdaterMinisignVerify, AllEntryPointsAgree) {
  const VerifyCase& c = GetParam();
  std::string sig_file;
  switch (c.signature) {
    case VerifyCase::prehashed: sig_file = prehashed; break;
    case VerifyCase::legacy: sig_file = legacy; break;
    case VerifyCase::other_key: sig_file = by_other_key; break;
    case VerifyCase::altered_comment: sig_file = with_trusted_comment(prehashed, "release 9.9.9"); break;
    case VerifyCase::legacy_altered_comment: sig_file = with_trusted_comment(legacy, "timestamp:0"); break;
  }
  auto sig = su::decode_signature(base64(sig_file));
  ASSERT_TRUE(sig.has_value()) << sig.error();
  std::string message = package;
  if (c.flip_byte) message[message.size() / 2] ^= 1;
  auto pk = public_key(key);

  auto whole = su::verify(pk, *sig, bytes(message));
  su::Verifier stream(pk, *sig);
  for (std::size_t i = 0; i < message.size(); i += 4093)
    stream.update(bytes(message).subspan(i, std::min<std::size_t>(4093, message.size() - i)));
  auto streamed = stream.finish();
  auto path = *dir / (std::string(c.name) + ".bin");
  updater_test::write_text(path, message);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto from_file = su::verify_fd(pk, *sig, fd);
  close(fd);

  for (const auto& result : {whole, streamed, from_file}) {
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdaterMinisignVerify,
    testing::Values(VerifyCase{"prehashed_good", VerifyCase::prehashed, false, nullptr},
                    VerifyCase{"legacy_good", VerifyCase::legacy, false, nullptr},
                    VerifyCase{"prehashed_one_byte_off", VerifyCase::prehashed, true, "The signature verification failed"},
                    VerifyCase{"legacy_one_byte_off", VerifyCase::legacy, true, "The signature verification failed"},
                    VerifyCase{"other_key", VerifyCase::other_key, false,
                               "The signature was created with a different key than the one provided"},
                    VerifyCase{"other_key_wins_over_bad_bytes", VerifyCase::other_key, true,
                               "The signature was created with a different key than the one provided"},
                    VerifyCase{"altered_trusted_comment", VerifyCase::altered_comment, false,
                               "The signature verification failed"},
                    VerifyCase{"legacy_altered_trusted_comment", VerifyCase::legacy_altered_comment, false,
                               "The signature verification failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterMinisign, ReadsKeyAndSignatureFiles) {
  auto sig = su::parse_signature_file(prehashed);
  ASSERT_TRUE(sig.has_value()) << sig.error();
  EXPECT_EQ(sig->algorithm, su::SignatureAlgorithm::prehashed);
  EXPECT_EQ(sig->trusted_comment, "release");
  EXPECT_EQ(su::parse_signature_file(legacy)->algorithm, su::SignatureAlgorithm::legacy);
  auto pk = su::parse_public_key_file(updater_test::read_text(key.public_file));
  ASSERT_TRUE(pk.has_value()) << pk.error();
  EXPECT_EQ(pk->key_id, sig->key_id);
  EXPECT_NE(public_key(other_key).key_id, sig->key_id);
  // The configured form of the key is the Base64 of the whole key file. (Its length follows the
  // key id's hex digits in the file's comment, so only the product key is pinned at 152.)
  auto configured = su::decode_public_key(key.pubkey_base64());
  ASSERT_TRUE(configured.has_value()) << configured.error();
  EXPECT_EQ(configured->key_id, pk->key_id);
}

TEST_F(UpdaterMinisign, UndecodableInputsAreNamed) {
  const std::string sig_message =
      "the update signature could not be decoded: it must be the Base64 encoding of a minisign signature file";
  const std::string key_message =
      "the update public key could not be decoded: it must be the Base64 encoding of a minisign public-key file";
  EXPECT_EQ(su::decode_signature("not base64 at all!").error(), sig_message);
  // The signature file itself rather than its Base64 encoding.
  EXPECT_EQ(su::decode_signature(prehashed).error(), sig_message);
  EXPECT_EQ(su::decode_public_key("%%%").error(), key_message);
  EXPECT_EQ(su::decode_signature(base64("hello")).error(), "the update signature is not a minisign signature file");
  EXPECT_EQ(su::decode_public_key(base64("untrusted comment: x\nAAAA\n")).error(),
            "the update public key is not a minisign Ed25519 public key");
  // A public key offered as the signature is not a signature.
  EXPECT_FALSE(su::decode_signature(key.pubkey_base64()).has_value());
  // Line breaks inside the outer Base64 are tolerated, as wrapped text often has them.
  std::string wrapped = base64(prehashed);
  wrapped.insert(76, "\n");
  EXPECT_TRUE(su::decode_signature(wrapped).has_value());
}

}  // namespace
