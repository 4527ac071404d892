/*
 * Checks how a later launch of the app hands its arguments to the running one over a Unix socket.
 * acquire() ends in one of three outcomes: Primary listens, Secondary has delivered its handover,
 * and Standalone runs without either. The early tests drive it directly and through raw sockets,
 * the middle ones pin down the message bytes and the socket's folder, and the last two run whole
 * sessions on the fake backend. Handovers reach the test through an Inbox, which must outlive the
 * listener or session that feeds it.
 */
#include "shell/single_instance.hpp"

#include <shell/fake/fake.hpp>
#include <shell/services.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace si = shell::single_instance;

using test_support::TempDir;

// Collects handovers delivered on the listener thread.
class Inbox {
public:
  // The callback captures this, so tests declare the inbox before the outcome or session that uses
  // it; it is then destroyed after them.
  si::Callback callback() {
    return [this](si::Handover handover) {
      const std::lock_guard lock(mutex_);
      received_.push_back(std::move(handover));
      cv_.notify_all();
    };
  }
  // Gives up after 60 seconds and returns whatever has arrived, so a missing handover shows up in
  // the caller's comparison instead of hanging the test. Waiting for at least `count` lets surplus
  // handovers show up there too.
  std::vector<si::Handover> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return received_.size() >= count; });
    return received_;
  }

  // Does not wait for arrivals. The session tests need this because their handovers come through a
  // main-thread queue that the test itself has to drain, and blocking in wait_for() would stop
  // that.
  std::vector<si::Handover> snapshot() {
    const std::lock_guard lock(mutex_);
    return received_;
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<si::Handover> received_;
};

TEST(SingleInstance, SecondLaunchHandsOverArgumentsAndWorkingDirectory) {
  TempDir dir;
  const fs::path path = dir.path() / "app_si.sock";
  Inbox inbox;
  si::Outcome first = si::acquire(path, {{"first"}, "/"}, inbox.callback());
  ASSERT_TRUE(std::holds_alternative<si::Primary>(first));

  // The arguments include a space, an empty string and a NUL byte, each of which would be lost or
  // split if the message used separators. The explicit length 3 keeps "x\0y" whole, where a plain
  // literal would stop at the NUL.
  const si::Handover second{{"zelhub://auth/sso?token=a b", "", std::string("x\0y", 3)}, "/home/u"};
  EXPECT_TRUE(std::holds_alternative<si::Secondary>(si::acquire(path, second, {})));
  const si::Handover third{{}, "/tmp"};
  EXPECT_TRUE(std::holds_alternative<si::Secondary>(si::acquire(path, third, {})));

  // The comparison covers order as well as content: handovers arrive in the order of the launches.
  EXPECT_EQ(inbox.wait_for(2), (std::vector<si::Handover>{second, third}));
}

TEST(SingleInstance, StaleSocketIsReplacedAndRemovedAtShutdown) {
  TempDir dir;
  const fs::path path = dir.path() / "app_si.sock";
  {
    // A socket file nobody listens on, as a crashed instance leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::is_socket(path));
  {
    // The outcome owns the listening socket, and leaving this block destroys it, which is what
    // removes the file checked below.
    si::Outcome outcome = si::acquire(path, {{}, "/"}, {});
    ASSERT_TRUE(std::holds_alternative<si::Primary>(outcome));
    EXPECT_TRUE(fs::is_socket(path));
  }
  // symlink_status does not follow links, so even a dangling link left at the path would fail this
  // check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(SingleInstance, OtherFailuresStartWithoutListening) {
  TempDir dir;
  const fs::path regular = dir.path() / "app_si.sock";
  // A regular file in the socket's place is not a stale socket, so acquire() must give up on
  // listening instead of clearing the path.
  std::ofstream(regular) << "not a socket";
  const si::Outcome outcome = si::acquire(regular, {{}, "/"}, {});
  ASSERT_TRUE(std::holds_alternative<si::Standalone>(outcome));
  EXPECT_TRUE(fs::is_regular_file(regular));  // never removed

  const si::Outcome missing_folder = si::acquire(dir.path() / "none" / "s.sock", {{}, "/"}, {});
  EXPECT_TRUE(std::holds_alternative<si::Standalone>(missing_folder));

  // A name of 200 characters cannot fit in sun_path, which holds 108 bytes on Linux.
  const si::Outcome too_long = si::acquire(dir.path() / std::string(200, 'a'), {{}, "/"}, {});
  EXPECT_TRUE(std::holds_alternative<si::Standalone>(too_long));
}

TEST(SingleInstance, ListenerSurvivesMalformedPeers) {
  TempDir dir;
  const fs::path path = dir.path() / "app_si.sock";
  Inbox inbox;
  si::Outcome first = si::acquire(path, {{}, "/"}, inbox.callback());
  ASSERT_TRUE(std::holds_alternative<si::Primary>(first));

  // An ASSERT inside this lambda leaves only the lambda, not the test. For the empty message
  // send() returns 0, which equals the size and passes. Shutting down the write side afterwards
  // tells the listener that no more bytes will follow.
  const auto send_raw = [&](std::string bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    ::shutdown(fd, SHUT_WR);
    char ack = 0;
    // Either result is fine: 0 when the listener simply closes, or -1 when the connection is reset
    // because bytes were left unread.
    EXPECT_LE(::recv(fd, &ack, 1, 0), 0);  // no acknowledgement for a bad message
    ::close(fd);
  };
  send_raw(std::string("\xff\xff\xff\xff", 4));  // announced length beyond the bound
  // The length is little-endian, so 08 00 00 00 announces 8 bytes, but only 4 follow before the
  // end of the stream.
  send_raw(std::string("\x08\x00\x00\x00\x01\x00\x00\x00", 8));  // shorter than announced
  send_raw("");                                                  // nothing at all

  const si::Handover good{{"hub://open"}, "/"};
  EXPECT_TRUE(std::holds_alternative<si::Secondary>(si::acquire(path, good, {})));
  // Finding only the good handover shows both that the listener went on accepting and that no
  // malformed message reached the callback.
  EXPECT_EQ(inbox.wait_for(1), std::vector<si::Handover>{good});
}

// Runs `body` in a child process that has switched to the user "nobody"; returns its exit status.
int as_other_user(const std::function<int()>& body) {
  // The child leaves through _exit, so it runs none of the destructors or exit handlers it
  // inherited, which could otherwise remove the parent's socket or folder. The body must return a
  // small status other than 90 and 99, since those report a failed user switch and a child that
  // did not exit normally.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group has to change first: once the process has given up root it may no longer change
    // its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// The folder and our socket are opened to everyone, so file permissions do not stop the other user
// and a refusal has to come from checking who the peer is. Only root can switch to a second user,
// hence the skip.
TEST(SingleInstance, PeersOfAnotherUserAreRefusedOnBothSides) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const fs::path ours = dir.path() / "ours.sock";
  Inbox inbox;
  si::Outcome first = si::acquire(ours, {{}, "/"}, inbox.callback());
  ASSERT_TRUE(std::holds_alternative<si::Primary>(first));
  ::chmod(ours.c_str(), 0777);

  // Another user's launch reaches our socket: it gets no acknowledgement and we get nothing.
  EXPECT_EQ(as_other_user([&] {
              const si::Outcome o = si::acquire(ours, {{"hub://x"}, "/"}, {});
              return std::holds_alternative<si::Standalone>(o) ? 0 : 1;
            }),
            0);

  // Another user's listener: we do not hand it our arguments and start on our own.
  const fs::path theirs = dir.path() / "theirs.sock";
  // The child writes one byte to this pipe once it is listening. Without that wait, acquire()
  // could run before the socket exists and the test would not meet a foreign listener at all.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, theirs.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(91);
    ::listen(fd, 4);
    (void)!::write(ready[1], "r", 1);
    // Blocks until our side connects. If we then close without sending, recv() returns 0 and the
    // child exits with 0; a single byte of a handover makes it exit with 1.
    const int peer = ::accept(fd, nullptr, nullptr);
    char buffer[256];
    const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
    ::_exit(n > 0 ? 1 : 0);  // 1: we were sent a handover
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const si::Outcome mine = si::acquire(theirs, {{"secret-arg"}, "/"}, {});
  EXPECT_TRUE(std::holds_alternative<si::Standalone>(mine));
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  ::close(ready[1]);

  const si::Handover good{{}, "/"};
  EXPECT_TRUE(std::holds_alternative<si::Secondary>(si::acquire(ours, good, {})));
  EXPECT_EQ(inbox.wait_for(1), std::vector<si::Handover>{good});
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  // GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
  // instead of the raw bytes.
  friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

class DecodeRejects : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeRejects, MalformedMessage) {
  EXPECT_FALSE(si::decode(GetParam().bytes).has_value());
}

// Builds the little-endian form byte by byte, whatever the host's byte order: 300 is 0x12c and
// becomes 2c 01 00 00.
std::string u32(std::uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
}

// A message is a count, then that many strings, each as a length and its bytes, then an optional
// activation token in the same form. The working directory is the first string and is part of the
// count, so a full message has max_args + 1 strings and max_args + 2 is the first count too many.
// HugeLength would wrap a 32-bit sum of offset and length. TokenTooLong supplies all the bytes it
// announces, so only the bound can reject it.
INSTANTIATE_TEST_SUITE_P(
    Messages, DecodeRejects,
    testing::Values(DecodeCase{"Empty", ""}, DecodeCase{"ShortCount", "\x01\x00"},
                    DecodeCase{"NoWorkingDirectory", u32(0)},
                    DecodeCase{"TooManyArguments", u32(si::max_args + 2)},
                    DecodeCase{"LengthBeyondData", u32(1) + u32(10) + "abc"},
                    DecodeCase{"HugeLength", u32(1) + u32(0xffffffff)},
                    DecodeCase{"MissingString", u32(2) + u32(1) + "/"},
                    DecodeCase{"TrailingBytes", u32(1) + u32(1) + "/" + "x"},
                    DecodeCase{"EmptyToken", u32(1) + u32(1) + "/" + u32(0)},
                    DecodeCase{"TokenLengthBeyondData", u32(1) + u32(1) + "/" + u32(9) + "tok"},
                    DecodeCase{"BytesAfterToken", u32(1) + u32(1) + "/" + u32(3) + "tok" + "x"},
                    DecodeCase{"TokenTooLong",
                               u32(1) + u32(1) + "/" + u32(si::max_activation_token_bytes + 1) +
                                   std::string(si::max_activation_token_bytes + 1, 't')}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

TEST(SingleInstance, ActivationTokenTravelsOnlyWhenThereIsOne) {
  const si::Handover with{{"hub://open?path=%2Fa"}, "/home", "launcher/123_TIME42"};
  const si::Handover without{{"hub://open?path=%2Fa"}, "/home", ""};
  EXPECT_EQ(si::decode(si::encode(with)), with);
  EXPECT_EQ(si::decode(si::encode(without)), without);
  // Without a token the message is exactly what a launch without tokens always sent.
  EXPECT_EQ(si::encode(without), u32(2) + u32(5) + "/home" + u32(20) + "hub://open?path=%2Fa");
  // The token is appended after the strings without raising the count; 19 is its length in bytes.
  EXPECT_EQ(si::encode(with), si::encode(without) + u32(19) + "launcher/123_TIME42");
}

TEST(SingleInstanceFolder, RuntimeDirectoryOrPrivateTmpFolder) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied at once, because later setenv and unsetenv calls may invalidate the pointer from
  // getenv. After this, `saved` only tells whether the variable was set.
  const std::string saved_value = saved ? saved : "";
  TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto in_runtime = si::socket_path("vornix.test.si");
  ASSERT_TRUE(in_runtime.has_value()) << in_runtime.error();
  EXPECT_EQ(*in_runtime, dir.path() / "vornix.test.si_si.sock");

  ::unsetenv("XDG_RUNTIME_DIR");
  // The process id keeps this folder apart from that of another run, since /tmp is shared.
  const std::string app_id = "vornix.test.si." + std::to_string(::getpid());
  const fs::path folder = "/tmp/" + app_id + "-" + std::to_string(::getuid());
  auto in_tmp = si::socket_path(app_id);
  ASSERT_TRUE(in_tmp.has_value()) << in_tmp.error();
  EXPECT_EQ(*in_tmp, folder / (app_id + "_si.sock"));
  struct stat st {};
  // lstat shows the entry itself, so a symlink to a private folder would not pass for the folder.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder others can enter, or a symlink in its place, is refused.
  ::chmod(folder.c_str(), 0755);
  EXPECT_FALSE(si::socket_path(app_id).has_value());
  // fs::remove throws on a folder that is not empty, so this also shows that socket_path() only
  // prepared the folder and left no file in it.
  fs::remove(folder);
  fs::create_symlink(dir.path(), folder);
  EXPECT_FALSE(si::socket_path(app_id).has_value());
  // Removes the link itself; the temporary folder it points to stays.
  fs::remove(folder);

  // An id that contains a path separator could lead out of the folder, so it is refused, not
  // turned into a path.
  EXPECT_FALSE(si::socket_path("../escape").has_value());
  if (saved) ::setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
}

shell::Builder service_builder(std::vector<std::string> args, Inbox& inbox,
                               std::vector<std::string>& delivered) {
  shell::Builder builder;
  // The service takes the arguments here, to hand them over if another instance is running, so
  // this must come before they are moved into the builder below.
  builder.plugin(si::service(args, inbox.callback()));
  builder.plugin(shell::deep_link_service());
  // Both lambdas hold `delivered` by reference, so the caller's vector must live as long as the
  // session.
  builder.setup([&delivered](shell::App& app) -> std::expected<void, std::string> {
    app.state<shell::DeepLinks>().on_links([&delivered](const std::vector<url::Url>& links) {
      for (const auto& link : links) delivered.push_back(link.href());
    });
    return {};
  });
  builder.args(std::move(args));
  return builder;
}

shell::Context service_context(const std::string& id) {
  shell::Context context;
  // The identifier determines the socket's name, so two sessions with the same one meet at the
  // same socket.
  context.identifier = id;
  // Only "hub" is configured as a scheme, which is why an argument such as "--x" is handed over
  // but never announced as a link.
  context.plugins["deep-link"] = nlohmann::json::parse(R"({"desktop":{"schemes":["hub"]}})");
  shell::WindowConfig window;
  window.label = "main";
  window.url = "https://hub.example/desktop";
  context.windows.push_back(window);
  return context;
}

TEST(SingleInstanceService, SecondLaunchEndsWithZeroAndItsLinksReachTheFirst) {
  TempDir dir;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved_value = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  const std::string id = "vornix.test.service";

  Inbox first_inbox;
  std::vector<std::string> first_links;
  shell::fake::Session first(service_builder({}, first_inbox, first_links), service_context(id));
  ASSERT_TRUE(first.launched().has_value()) << first.launched().error();
  ASSERT_FALSE(first.ended_early().has_value());
  EXPECT_TRUE(fs::is_socket(dir.path() / (id + "_si.sock")));

  Inbox second_inbox;
  std::vector<std::string> second_links;
  {
    shell::fake::Session second(
        service_builder({"hub://open?path=%2Fa", "--x"}, second_inbox, second_links),
        service_context(id));
    ASSERT_TRUE(second.launched().has_value());
    // The second session ends with exit code 0 before any window is created, as the count of
    // "create_" requests confirms.
    EXPECT_EQ(second.ended_early(), 0);
    const auto requests = second.fake().requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const std::string& r) { return r.starts_with("create_"); }),
              0);
  }

  // The first instance gets the handover and announces the configured-scheme link only, and
  // shows nothing.
  // Both arrive through the main thread's queue.
  for (int i = 0; i < 100 && (first_links.empty() || first_inbox.snapshot().empty()); ++i) {
    first.fake().drain_for(std::chrono::milliseconds(50));
  }
  // The handover carries all the arguments and the directory of the second launch, which is the
  // test's own because both sessions share one process.
  EXPECT_EQ(
      first_inbox.snapshot(),
      (std::vector<si::Handover>{{{"hub://open?path=%2Fa", "--x"}, fs::current_path().string()}}));
  EXPECT_EQ(first_links, std::vector<std::string>{"hub://open?path=%2Fa"});
  const auto requests = first.fake().requests();
  // Raising a window is left to whoever receives the callback: neither the handover nor the link
  // shows, focuses or restores one by itself.
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const std::string& r) {
                            return r.starts_with("show") || r.starts_with("focus") ||
                                   r.starts_with("unminimize");
                          }),
            0);

  // The session has to finish first, since shutting down the service is what removes the socket
  // file.
  first.finish();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / (id + "_si.sock"))));
  if (saved) ::setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
}

// Each later launch hands its launcher's activation token to the running instance, whose
// backend gets it on the main thread before the launch's links are dispatched; a launch without
// a usable token clears the one before.
TEST(SingleInstanceService, ForwardedLaunchesCarryTheirActivationTokens) {
  TempDir dir;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved_value = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  const std::string id = "vornix.test.token";

  Inbox first_inbox;
  std::vector<std::string> first_links;
  shell::fake::Session first(service_builder({}, first_inbox, first_links), service_context(id));
  ASSERT_TRUE(first.launched().has_value()) << first.launched().error();

  // Each pair is a launcher's token and the request the running instance should record. Spaces are
  // allowed in a token. An empty one, one with a line break and one that is not valid UTF-8 all
  // become the bare request that clears the previous token.
  const std::vector<std::pair<std::string, std::string>> launches = {
      {"gnome-shell/Larkmoor Hub/4242-0-host_TIME1234",
       "activation_token gnome-shell/Larkmoor Hub/4242-0-host_TIME1234"},
      {"", "activation_token"},
      {"bad\ntoken", "activation_token"},
      {"\xff\xfe", "activation_token"},
      {"wayland-token-7", "activation_token wayland-token-7"},
  };
  for (std::size_t i = 0; i < launches.size(); ++i) {
    Inbox inbox;
    std::vector<std::string> links;
    // The backend is created up front so that its token is in place before the session starts and
    // hands over.
    auto backend = std::make_shared<shell::fake::FakeBackend>();
    backend->launch_token = launches[i].first;
    shell::fake::Session second(
        service_builder({"hub://open?path=%2F" + std::to_string(i)}, inbox, links),
        service_context(id), backend);
    ASSERT_EQ(second.ended_early(), 0);
    // Waits for link number i + 1 before starting the next launch. The token is set before the
    // links are dispatched, so by then this launch's request is recorded and the order of requests
    // matches the order of launches.
    for (int n = 0; n < 100 && first_links.size() <= i; ++n) {
      first.fake().drain_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(first_links.size(), i + 1);
  }
  std::vector<std::string> tokens;
  for (const auto& request : first.fake().requests()) {
    if (request.starts_with("activation_token")) tokens.push_back(request);
  }
  std::vector<std::string> wanted;
  for (const auto& launch : launches) wanted.push_back(launch.second);
  // All five launches must leave exactly one request each, in order; a clearing request that was
  // skipped would shorten the list.
  EXPECT_EQ(tokens, wanted);

  first.finish();
  if (saved) ::setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
}

}  // namespace
