// The real executable's start-up failure path: no display means no shell, status 101.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <vornix/build_settings.hpp>

namespace {

namespace fs = std::filesystem;

TEST(ExitStatus, ShellThatCannotBeBuiltEndsWith101AndTheMessage) {
  std::string pattern = (fs::temp_directory_path() / "vornix-exit-XXXXXX").string();
  const fs::path home = ::mkdtemp(pattern.data());
  // env -i starts the program with no display variable, which keeps the shell from being built.
  // Standard error joins the pipe before standard output is sent to /dev/null, so the pipe carries
  // the error text alone.
  const std::string command = "env -i HOME=" + home.string() + " XDG_RUNTIME_DIR=" + home.string() +
                              " XDG_STATE_HOME=" + (home / "state").string() + " " + VORNIX_APP +
                              " 2>&1 >/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string err;
  std::array<char, 512> chunk;
  // Reading to the end before pclose keeps the child from blocking on a full pipe.
  while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe))
    err.append(chunk.data(), n);
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << err;
  // popen runs the command through sh, which passes on the program's exit status.
  EXPECT_EQ(WEXITSTATUS(status), 101) << err;
  EXPECT_TRUE(err.starts_with("error while running Larkmoor Hub desktop app: ")) << err;
  // Nothing reached the log: the setup step never ran.
  std::error_code ec;
  const fs::path log = home / "state" / std::string(build::identifier) / "logs" / "desktop.log";
  EXPECT_TRUE(!fs::exists(log, ec) || fs::file_size(log) == 0);
  fs::remove_all(home, ec);
}

}  // namespace
