// The Linux source of shell_platform: the asker (pkexec in the product) runs the command after
// it, and its statuses come back as they are.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <shell/platform/fd.hpp>
#include <shell/platform/process.hpp>
#include <shell/platform/system.hpp>

namespace {

TEST(PlatformLinux, AskerRunsTheCommandAfterIt) {
  shell::platform::Fd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto run = shell::platform::run_as_administrator(
      {"/usr/bin/env", "ASKED=yes"}, {"/bin/sh", "-c", "echo $ASKED $0; exit 126", "helper"},
      input.get());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 126);
  EXPECT_EQ(run->output, "yes helper\n");
}

TEST(PlatformLinux, NamesItselfAsUpdateTargetKeysDo) {
  EXPECT_EQ(shell::platform::current_os(), "linux");
}

}  // namespace
