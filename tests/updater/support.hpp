// Test support: temporary folders, shell commands, minisign fixtures and the loopback HTTPS
// update server (update_server.py).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <shell/updater/platform.hpp>
#include <vornix/build_settings.hpp>

#include "temp_dir.hpp"

namespace updater_test {

// The program's package kind record, carried by the test binaries as the program carries it (the
// update helper that some tests run finds markers by the same tags).
[[gnu::used]] inline volatile const auto package_kind_bytes =
    shell::updater::package_kind_bytes(build::package_kind_tag, build::package_target_tag);

inline shell::PackageKindRecord package_kind() {
  return package_kind_bytes.record();
}

namespace fs = std::filesystem;

using test_support::TempDir;

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command; throws when it fails so that a broken fixture is loud.
inline void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string base64(const std::string& bytes) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
  }
  return out;
}

// The 64-byte header of a little-endian ELF executable for `machine` (62: x86-64, 183: AArch64,
// 3: x86 and 40: ARM, the last two 32-bit): all that the installation reads of a program's code.
inline std::string elf_header(unsigned machine = 62) {
  std::string header(64, '\0');
  header.replace(0, 4, "\x7f" "ELF");
  header[4] = machine == 3 || machine == 40 ? 1 : 2;  // class
  header[5] = 1;                                      // little-endian
  header[6] = 1;                                      // version
  header[16] = 3;                                     // a position-independent executable
  header[18] = static_cast<char>(machine & 0xff);
  header[19] = static_cast<char>(machine >> 8);
  header[20] = 1;
  return header;
}

// A package marker record as the packaging step leaves it: `kind` ("" for the tarball),
// `version` and `target`, each NUL-padded in its slot.
inline std::string marker_record(std::string kind, std::string version, std::string target) {
  // Copied from the record at run time: the test binary's own marker stays the only one in it.
  const shell::PackageKindRecord record = package_kind();
  std::string prefix(record.kind_tag_size, '\0');
  for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = record.bytes[i];
  std::string tag(record.target_tag_size, '\0');
  for (std::size_t i = 0; i < tag.size(); ++i) tag[i] = record.bytes[prefix.size() + 80 + i];
  kind.resize(16, '\0');
  version.resize(64, '\0');
  target.resize(32, '\0');
  return prefix + kind + version + tag + target;
}

// The bytes of a program that carries a package marker with `version`, `kind` ("" for the
// tarball) and `target` (default: linux-x86_64 for the kind), as the packaging step writes it:
// an ELF header for `machine`, the line `text`, then the marker.
inline std::string marked_program(const std::string& text, const std::string& version,
                                  const std::string& kind = "", std::string target = "",
                                  unsigned machine = 62) {
  if (target.empty()) target = kind.empty() ? "linux-x86_64" : "linux-x86_64-" + kind;
  return elf_header(machine) + text + "\n" + marker_record(kind, version, target);
}

// The text of a program: its first line, after the ELF header of one made by marked_program.
inline std::string program_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(4, '\0');
  in.read(head.data(), 4);
  in.seekg(head == "\x7f" "ELF" ? 64 : 0);
  std::string line;
  std::getline(in, line);
  return line;
}

// A minisign key pair made with the real tool, without a password.
struct KeyPair {
  fs::path public_file;
  fs::path secret_file;
  std::string pubkey_base64() const { return base64(read_text(public_file)); }
};

inline KeyPair generate_key(const fs::path& dir, const std::string& name) {
  KeyPair key{dir / (name + ".pub"), dir / (name + ".key")};
  run("minisign -G -W -p " + quote(key.public_file) + " -s " + quote(key.secret_file));
  return key;
}

// Signs `file` with minisign; returns the signature file's text.
inline std::string sign(const KeyPair& key, const fs::path& file, bool legacy = false,
                        const std::string& trusted_comment = "release") {
  fs::path sig = file;
  sig += ".minisig";
  run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quote(key.secret_file) + " -m " + quote(file) +
      " -x " + quote(sig) + " -t " + quote(trusted_comment));
  return read_text(sig);
}

// The loopback HTTPS update server and CONNECT proxy of update_server.py. Routes live in
// routes.json in its folder and are re-read on every request; requests are appended to
// requests.jsonl.
class UpdateServer {
public:
  explicit UpdateServer(const fs::path& dir) : dir_(dir) {
    set_routes(nlohmann::json::object());
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string script = std::string(VORNIX_UPDATER_TEST_DIR) + "/update_server.py";
    std::string dir_text = dir.string();
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), script.data(), dir_text.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("could not start update_server.py");
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    if (!f || std::fscanf(f, "%d %d %d", &https_port_, &proxy_port_, &http_port_) != 3) {
      if (f) std::fclose(f);
      throw std::runtime_error("update_server.py did not report its ports");
    }
    std::fclose(f);
  }
  ~UpdateServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + path;
  }
  std::string proxy() const { return "http://127.0.0.1:" + std::to_string(proxy_port_); }
  // The same routes over plain http.
  std::string http_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }
  int https_port() const { return https_port_; }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }

  // Each route: {"status": n, "body": text | "file": path, "headers": {...}, "chunked": bool,
  // "delay": seconds, "content_length": n, "stall": seconds} (see update_server.py).
  void set_routes(const nlohmann::json& routes) const {
    fs::path tmp = dir_ / "routes.json.tmp";
    write_text(tmp, routes.dump());
    fs::rename(tmp, dir_ / "routes.json");
  }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

private:
  fs::path dir_;
  pid_t pid_ = -1;
  int https_port_ = 0;
  int proxy_port_ = 0;
  int http_port_ = 0;
};

}  // namespace updater_test
