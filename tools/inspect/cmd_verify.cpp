#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "output.hpp"
#include "shell/updater/minisign.hpp"
#include "subcommands.hpp"

namespace inspect {

// verify FILE --sig SIGFILE --pubkey BASE64: checks FILE against a minisign signature file
// (as written by minisign, or its Base64 form as a release manifest carries it) and a public
// key in the configured form (Base64 of the key file).
Status run_verify(std::span<const std::string_view> args, Streams io) {
  if (args.size() != 5) return Status::usage;
  std::string_view file = args[0];
  std::string_view sig_path, pubkey;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (args[i] == "--sig")
      sig_path = args[i + 1];
    else if (args[i] == "--pubkey")
      pubkey = args[i + 1];
    else
      return Status::usage;
  }
  if (sig_path.empty() || pubkey.empty()) return Status::usage;

  nlohmann::json result = {{"file", text(file)}, {"verified", false}};
  auto finish = [&](std::string error) {
    result["error"] = error.empty() ? nlohmann::json() : nlohmann::json(error);
    write_line(io.out, result);
    return Status::ok;
  };
  std::ifstream sig_in{std::string(sig_path), std::ios::binary};
  if (!sig_in) return finish("could not read " + std::string(sig_path));
  std::stringstream sig_text;
  sig_text << sig_in.rdbuf();
  std::string sig_file = sig_text.str();
  auto signature = sig_file.starts_with("untrusted comment:") ? shell::updater::parse_signature_file(sig_file)
                                                              : shell::updater::decode_signature(sig_file);
  if (!signature) return finish(signature.error());
  auto key = shell::updater::decode_public_key(pubkey);
  if (!key) return finish(key.error());
  result["algorithm"] = signature->algorithm == shell::updater::SignatureAlgorithm::prehashed ? "prehashed" : "legacy";
  result["trusted_comment"] = text(signature->trusted_comment);

  int fd = open(std::string(file).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return finish("could not read " + std::string(file));
  auto verified = shell::updater::verify_fd(*key, *signature, fd);
  close(fd);
  if (!verified) return finish(verified.error());
  result["verified"] = true;
  return finish("");
}

}  // namespace inspect
