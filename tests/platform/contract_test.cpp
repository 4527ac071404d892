// What every system source of shell_platform promises alike. Built twice: against the Linux
// source (shell_platform_test) and against the macOS source with libSystem's calls played by
// tests/macos/objc_shim.cpp (shell_platform_macos_test).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <shell/platform/fd.hpp>
#include <shell/platform/files.hpp>
#include <shell/platform/process.hpp>
#include <shell/platform/sockets.hpp>
#include <shell/platform/wake.hpp>

#include "temp_dir.hpp"

namespace {

namespace platform = shell::platform;
using test_support::TempDir;

// A timeout of 0 makes this a look at the present state, without waiting. POLLIN is required, so a
// descriptor that only reports an error or a hang-up does not count.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// The sign is tested first because fcntl returns -1 on failure, and -1 has every bit set,
// FD_CLOEXEC included.
bool close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// A missing file reads as an empty string, so the comparison with a version fails and names the
// difference.
std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PlatformContract, WakeUpIsQuietUntilSignalledThenStaysReadable) {
  auto wake = platform::WakeUp::make();
  ASSERT_TRUE(wake) << wake.error();
  EXPECT_TRUE(close_on_exec(wake->fd()));
  EXPECT_FALSE(readable(wake->fd()));
  wake->signal();
  EXPECT_TRUE(readable(wake->fd()));
  wake->signal();  // a second signal never blocks or fails
  // Nothing in this test reads from the descriptor, so it has to stay readable after both signals.
  EXPECT_TRUE(readable(wake->fd()));
}

TEST(PlatformContract, LocalSocketsAreCloseOnExecAndKnowTheirPeersUser) {
  TempDir dir("platform");
  const std::string path = (dir.path() / "s.sock").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was cleared above, so the byte after the copied path serves as its terminator.
  path.copy(address.sun_path, path.size());
  platform::Fd listener = platform::local_stream_socket();
  ASSERT_TRUE(listener);
  EXPECT_TRUE(close_on_exec(listener.get()));
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  platform::Fd client = platform::local_stream_socket();
  // The connection completes through the listener's backlog before it is accepted, so one thread
  // can play both sides.
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  platform::Fd peer = platform::accept_connection(listener.get());
  ASSERT_TRUE(peer);
  EXPECT_TRUE(close_on_exec(peer.get()));
  // Asked from both ends: the accepted socket sees the client's user, the client sees the
  // listener's. Both are this process.
  EXPECT_TRUE(platform::peer_is_current_user(peer.get()));
  EXPECT_TRUE(platform::peer_is_current_user(client.get()));
  EXPECT_FALSE(platform::peer_is_current_user(-1));
  EXPECT_FALSE(platform::accept_connection(-1));

  // Writing to a socket whose peer left fails with EPIPE; the process gets no SIGPIPE.
  peer.reset();
  const char byte = 'x';
  ssize_t sent = 0;
  // A first send might still succeed, so up to four are tried and the loop ends at the first
  // failure. That leaves errno as the failing call set it. If SIGPIPE were raised, its default
  // action would end the test program here.
  for (int i = 0; i < 4 && sent >= 0; ++i) sent = platform::send_some(client.get(), &byte, 1);
  EXPECT_EQ(sent, -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(PlatformContract, ExchangeSwapsTwoFoldersAndExclusiveRenameNeverReplaces) {
  TempDir dir("platform");
  std::filesystem::create_directories(dir / "app");
  std::filesystem::create_directories(dir / "staged");
  std::ofstream(dir / "app" / "version") << "0.1.7";
  std::ofstream(dir / "staged" / "version") << "0.1.8";
  // The calls below take bare names relative to this descriptor, not full paths.
  platform::Fd parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(parent);

  ASSERT_TRUE(platform::exchange_at(parent.get(), "staged", "app"));
  EXPECT_EQ(contents(dir / "app" / "version"), "0.1.8");
  EXPECT_EQ(contents(dir / "staged" / "version"), "0.1.7");
  // A failed exchange must leave the other folder as it was, hence the second look at its version.
  EXPECT_FALSE(platform::exchange_at(parent.get(), "missing", "app"));
  EXPECT_EQ(contents(dir / "app" / "version"), "0.1.8");

  // After the swap "staged" holds 0.1.7 and "app" still exists, so the rename is refused with
  // EEXIST. The same call to the free name "old" then works and takes "staged" away.
  EXPECT_FALSE(platform::rename_exclusive_at(parent.get(), "staged", "app"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(contents(dir / "app" / "version"), "0.1.8");
  ASSERT_TRUE(platform::rename_exclusive_at(parent.get(), "staged", "old"));
  EXPECT_EQ(contents(dir / "old" / "version"), "0.1.7");
  EXPECT_FALSE(std::filesystem::exists(dir / "staged"));
}

TEST(PlatformContract, UnnamedFileLeavesNoNameBehind) {
  TempDir dir("platform");
  platform::Fd file = platform::unnamed_file(dir.path());
  ASSERT_TRUE(file);
  EXPECT_TRUE(close_on_exec(file.get()));
  ASSERT_EQ(::write(file.get(), "abc", 3), 3);
  // The file already holds three bytes, yet the folder lists nothing: the data can be reached
  // through the descriptor alone.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_FALSE(platform::unnamed_file(dir / "missing"));
}

TEST(PlatformContract, DescriptorsAreClosedForExecAndPipesAreToo) {
  platform::Fd read;
  platform::Fd write;
  ASSERT_TRUE(platform::make_pipe(read, write));
  EXPECT_TRUE(close_on_exec(read.get()));
  EXPECT_TRUE(close_on_exec(write.get()));

  int plain[2];
  // Plain pipe() sets no close-on-exec flag, unlike make_pipe above. The assertion below confirms
  // that starting point, without which the later checks would prove nothing.
  ASSERT_EQ(::pipe(plain), 0);
  platform::Fd a(plain[0]);
  platform::Fd b(plain[1]);
  ASSERT_FALSE(close_on_exec(a.get()));
  // Acts on the whole process and not only on this pipe. The flag takes effect at exec, so the
  // descriptors stay usable in this program.
  platform::close_inherited_descriptors_on_exec();
  EXPECT_TRUE(close_on_exec(a.get()));
  EXPECT_TRUE(close_on_exec(b.get()));
  EXPECT_FALSE(close_on_exec(STDIN_FILENO));  // 0, 1 and 2 stay for the next program
}

TEST(PlatformContract, ExecutablePathIsThisTestProgram) {
  const std::filesystem::path self = platform::executable_path();
  ASSERT_TRUE(self.is_absolute());
  // Compares the file itself, so a path that reaches the program through a link would also pass.
  EXPECT_TRUE(std::filesystem::equivalent(self, "/proc/self/exe"));
  EXPECT_FALSE(platform::running_image_path().empty());
}

// Waits until the thread `tid` of this process sleeps in the kernel (blocked in a read or write).
bool sleeping(pid_t tid) {
  // The tries are bounded, so a thread that never blocks gives false in the end and does not hang
  // the test.
  for (int tries = 0; tries < 1000000; ++tries) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain spaces or ")", so the last ")"
    // is the one to search for. The state letter follows after one space: in "42 (x) S 1" the ")"
    // is at index 5 and the "S" at 7.
    const auto end = text.rfind(')');
    if (end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S') return true;
    std::this_thread::yield();
  }
  return false;
}

// A signal that interrupts a blocked read or write, as a signal without SA_RESTART does.
void interrupt(pthread_t thread, pid_t tid) {
  // The signal must not arrive before the thread blocks, or there would be no call to interrupt. A
  // failed ASSERT here returns from this helper only, not from the test that called it.
  ASSERT_TRUE(sleeping(tid));
  ASSERT_EQ(::pthread_kill(thread, SIGUSR1), 0);
}

TEST(PlatformContract, ReadsAndWritesFinishWhatASignalInterrupts) {
  // SIGUSR1 would end the process by default. The empty handler turns it into a mere interruption,
  // and the zeroed flags leave SA_RESTART off, so the blocked call returns EINTR instead of being
  // resumed by the kernel.
  struct sigaction action {};
  action.sa_handler = [](int) {};
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);  // no SA_RESTART

  platform::Fd read;
  platform::Fd write;
  ASSERT_TRUE(platform::make_pipe(read, write));
  // More than a pipe holds: the writer blocks until the reader drains it.
  const std::string sent(1 << 20, 'x');
  // 0 is never a thread's id, so it marks "not started yet". The kernel's id is needed because
  // /proc lists threads by it, while pthread_kill takes the pthread handle.
  std::atomic<pid_t> writer_tid{0};
  bool written = false;
  // The writer closes its end when done. Without that the reading loop below would never see the
  // end of the data and would wait forever.
  std::thread writer([&] {
    writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    written = platform::write_all(write.get(), sent.data(), sent.size());
    write.reset();
  });
  while (writer_tid == 0) std::this_thread::yield();
  // Nothing has been read yet, so the writer is stuck partway through its 1 MiB when the signal
  // comes.
  interrupt(writer.native_handle(), writer_tid);
  std::string received;
  char buffer[1 << 16];
  // read_some may return fewer bytes than asked for, so the loop collects pieces until 0 for the
  // end or -1 for an error.
  for (ssize_t n; (n = platform::read_some(read.get(), buffer, sizeof buffer)) > 0;)
    received.append(buffer, static_cast<std::size_t>(n));
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(received.size(), sent.size());

  // A reader interrupted while it waits goes on waiting and gets the bytes.
  ASSERT_TRUE(platform::make_pipe(read, write));
  std::atomic<pid_t> reader_tid{0};
  // A value that read_some is not expected to return, so a result that was never stored would
  // show.
  ssize_t got = -2;
  std::thread reader([&] {
    reader_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    got = platform::read_some(read.get(), buffer, sizeof buffer);
  });
  while (reader_tid == 0) std::this_thread::yield();
  interrupt(reader.native_handle(), reader_tid);
  // The bytes are sent only after the signal, so the reader can get them only if it went back to
  // waiting.
  ASSERT_TRUE(platform::write_all(write.get(), "abc", 3));
  reader.join();
  EXPECT_EQ(got, 3);
  ::sigaction(SIGUSR1, &previous, nullptr);

  // At an offset; and a failure is false (or -1) with errno set, never a loop.
  TempDir dir("platform");
  platform::Fd file = platform::unnamed_file(dir.path());
  ASSERT_TRUE(platform::write_all(file.get(), "0123456789", 10));
  // Puts "ab" at offset 4, which makes the file "0123ab6789". Four bytes from offset 3 are then
  // "3ab6", and a read at offset 10, the end of the file, returns 0.
  ASSERT_TRUE(platform::pwrite_all(file.get(), "ab", 2, 4));
  char at[4] = {};
  EXPECT_EQ(platform::pread_some(file.get(), at, sizeof at, 3), 4);
  EXPECT_EQ(std::string(at, 4), "3ab6");
  EXPECT_EQ(platform::pread_some(file.get(), at, sizeof at, 10), 0);
  platform::Fd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Cleared so that the EBADF below must come from this write, which fails because the descriptor
  // is open for reading only.
  errno = 0;
  EXPECT_FALSE(platform::write_all(read_only.get(), "a", 1));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(platform::read_some(-1, at, 1), -1);
}

TEST(PlatformContract, LastLineOfAProgramsOutput) {
  struct Case {
    const char* output;
    const char* last;
  };
  // Line ends after the last text are skipped, both "\n" and "\r\n", so "a\r\nwhy it failed\r\n\n"
  // gives "why it failed". Output made of nothing but line ends gives an empty string.
  for (const Case& c : {Case{"", ""}, Case{"\n\r\n", ""}, Case{"only", "only"},
                        Case{"first\nsecond\n", "second"}, Case{"a\r\nwhy it failed\r\n\n", "why it failed"},
                        Case{"a\n\nb", "b"}}) {
    platform::ProgramRun run;
    run.output = c.output;
    EXPECT_EQ(run.last_line(), c.last) << c.output;
  }
}

TEST(PlatformContract, RandomBytesAndErrnoText) {
  unsigned char a[16] = {};
  unsigned char b[16] = {};
  ASSERT_TRUE(platform::fill_random(a, sizeof a));
  ASSERT_TRUE(platform::fill_random(b, sizeof b));
  // Two random blocks of 16 bytes are equal with a chance of 1 in 2^128, so a match means that the
  // buffers were not filled.
  EXPECT_NE(std::string(a, a + 16), std::string(b, b + 16));
  errno = ENOENT;
  EXPECT_EQ(platform::errno_text("open"), "open: No such file or directory");
  // errno is not set again, so this also needs the call above to have left it unchanged.
  EXPECT_EQ(platform::errno_text(), "No such file or directory");
}

}  // namespace

namespace {

TEST(PlatformContract, RunWithoutAskerFeedsTheInputAndReportsStatusAndOutput) {
  TempDir dir("platform");
  std::ofstream(dir / "input") << "package";
  shell::platform::Fd input(::open((dir / "input").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(input);
  ASSERT_EQ(::lseek(input.get(), 3, SEEK_SET), 3);  // read from the start whatever the offset
  // The empty first argument means that nobody is asked and the program runs directly. The input
  // has no line end, so the first echo closes the line "package"; standard error lands in the same
  // output.
  auto run = shell::platform::run_as_administrator(
      {}, {"/bin/sh", "-c", "cat; echo; echo failed here >&2; exit 3"}, input.get());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 3);
  EXPECT_EQ(run->output, "package\nfailed here\n");

  auto missing = shell::platform::run_as_administrator({}, {"/nonexistent/helper"}, input.get());
  ASSERT_FALSE(missing);
  // A program that cannot be started is reported as a failure with its errno, not as a run with
  // some exit status.
  EXPECT_EQ(missing.error().step, shell::platform::RunFailure::Step::spawn);
  EXPECT_EQ(missing.error().error, ENOENT);
}

TEST(PlatformContract, RunProgramCapturesOutputAndStatusWithTheGivenEnvironment) {
  // No input: standard input is /dev/null, so `cat` ends at once.
  ::setenv("PLATFORM_RUN_INHERITED", "from this process", 1);
  auto own = shell::platform::run_program(
      {"/bin/sh", "-c", "cat; echo \"$PLATFORM_RUN_INHERITED\"; echo to stderr >&2; exit 7"});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 7);
  // cat adds nothing to the output, the variable shows that the environment was inherited, and the
  // last line shows that standard error is captured too.
  EXPECT_EQ(own->output, "from this process\nto stderr\n");

  // A given environment is the whole environment.
  auto given = shell::platform::run_program(
      {"/bin/sh", "-c", "echo \"${PLATFORM_RUN_INHERITED-unset} $ONLY\""},
      {.environment = std::vector<std::string>{"ONLY=given"}});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->status, 0);
  // The shell's ${NAME-unset} gives "unset" only when the variable does not exist, so an inherited
  // variable with an empty value would not pass.
  EXPECT_EQ(given->output, "unset given\n");
  ::unsetenv("PLATFORM_RUN_INHERITED");

  // A program killed by a signal did not exit: no status.
  auto killed = shell::platform::run_program({"/bin/sh", "-c", "kill -KILL $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->status, -1);

  // Output past 64 KiB is read and dropped: the program runs to its end.
  auto chatty = shell::platform::run_program(
      {"/bin/sh", "-c", "i=0; while [ $i -lt 2000 ]; do printf '%0100d' $i; i=$((i+1)); done"});
  ASSERT_TRUE(chatty);
  EXPECT_EQ(chatty->status, 0);
  // The program prints 2000 numbers of 100 digits, 200000 bytes in all, of which 65536 are kept.
  // Status 0 shows that it was neither blocked by a full pipe nor killed by a closed one.
  EXPECT_EQ(chatty->output.size(), 64u * 1024u);
  // The first number is 0 padded to 100 digits, so this shows that the beginning of the output is
  // what is kept.
  EXPECT_EQ(chatty->output.substr(0, 100), std::string(100, '0'));

  // With no program name there is nothing to start, which is reported as EINVAL at the spawn step.
  auto empty = shell::platform::run_program({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().step, shell::platform::RunFailure::Step::spawn);
  EXPECT_EQ(empty.error().error, EINVAL);

  // An input that cannot be read is refused before anything runs.
  auto unreadable = shell::platform::run_program({"/bin/true"}, {.input = -1});
  // An input of -1 differs from giving none: leaving it out means /dev/null, while a bad
  // descriptor fails with EBADF at the input step.
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().step, shell::platform::RunFailure::Step::input);
  EXPECT_EQ(unreadable.error().error, EBADF);
}

}  // namespace
