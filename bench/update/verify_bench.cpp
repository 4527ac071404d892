// update_verify_bench [--mib N] [--runs R]
//
// Makes an N MiB package (default 200) and a fresh minisign key in a temporary folder, signs
// the package in both forms with the minisign tool, then times each verifier in a process of
// its own so that its peak resident memory is its own:
//   updater stream  - shell::updater::Verifier fed 64 KiB chunks, as a download feeds it
//   updater file    - shell::updater::verify_fd on the package file (what install runs)
//   minisign -V     - the minisign tool on the same file and signature
// Each figure is the median of R runs (default 3): wall time, throughput and peak RSS.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/updater/minisign.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace su = shell::updater;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Run {
  double seconds;
  long max_rss_kib;
  int status;
};

Run measure(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror(argv[0]);
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  return {seconds, usage.ru_maxrss, status};
}

// Child mode: verify and exit 0 on success.
int child(const std::string& mode, const char* file, const char* sig_file, const char* pub_file) {
  auto key = su::parse_public_key_file(read_text(pub_file));
  auto sig = su::parse_signature_file(read_text(sig_file));
  if (!key || !sig) return 3;
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 4;
  if (mode == "file") return su::verify_fd(*key, *sig, fd) ? 0 : 1;
  su::Verifier verifier(*key, *sig);
  std::vector<std::uint8_t> buffer(1 << 16);
  ssize_t n;
  while ((n = read(fd, buffer.data(), buffer.size())) > 0) verifier.update({buffer.data(), static_cast<std::size_t>(n)});
  return verifier.finish() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child") return child(argv[2], argv[3], argv[4], argv[5]);
  std::size_t mib = 200;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--mib") mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
  }

  std::string pattern = (fs::temp_directory_path() / "update-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  fs::path dir = pattern;
  fs::path package = dir / "package.tar.gz", pub = dir / "k.pub", key = dir / "k.key";
  {
    std::ofstream out(package, std::ios::binary);
    std::vector<std::uint8_t> chunk(1 << 20);
    for (std::size_t i = 0; i < mib; ++i) {
      randombytes_buf(chunk.data(), chunk.size());
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    }
  }
  auto sh = [](const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
      std::fprintf(stderr, "failed: %s\n", cmd.c_str());
      std::exit(1);
    }
  };
  sh("minisign -G -W -p " + pub.string() + " -s " + key.string());
  fs::path sig_pre = dir / "pre.minisig", sig_legacy = dir / "legacy.minisig";
  sh("minisign -S -s " + key.string() + " -m " + package.string() + " -x " + sig_pre.string());
  sh("minisign -S -l -s " + key.string() + " -m " + package.string() + " -x " + sig_legacy.string());

  std::string self = fs::read_symlink("/proc/self/exe").string();
  struct Case {
    std::string form;
    std::string verifier;
    std::vector<std::string> args;
  };
  std::vector<Case> cases;
  for (const auto& [form, sig] : {std::pair{"prehashed", sig_pre}, std::pair{"legacy", sig_legacy}}) {
    cases.push_back({form, "updater stream", {self, "--child", "stream", package, sig, pub}});
    cases.push_back({form, "updater file", {self, "--child", "file", package, sig, pub}});
    cases.push_back({form, "minisign -V", {"minisign", "-V", "-q", "-p", pub, "-m", package, "-x", sig}});
  }
  std::printf("package: %zu MiB, median of %d runs\n%-10s %-16s %10s %12s %14s\n", mib, runs, "form", "verifier",
              "seconds", "MiB/s", "peak RSS MiB");
  for (const Case& c : cases) {
    std::vector<Run> results;
    for (int r = 0; r < runs; ++r) results.push_back(measure(c.args));
    for (const Run& run : results)
      if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
        std::fprintf(stderr, "%s %s did not verify\n", c.form.c_str(), c.verifier.c_str());
        return 1;
      }
    std::sort(results.begin(), results.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    const Run& median = results[results.size() / 2];
    std::printf("%-10s %-16s %10.3f %12.1f %14.1f\n", c.form.c_str(), c.verifier.c_str(), median.seconds,
                static_cast<double>(mib) / median.seconds, static_cast<double>(median.max_rss_kib) / 1024.0);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
