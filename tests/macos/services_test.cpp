// The macOS per-user services of the platform layer: the log folder, the single-instance peer
// check, the bundle exchange and the administrator run, with libSystem's calls played by their
// Linux counterparts (objc_shim.cpp) and NSAppleScript by a fake.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <shell/platform/macos/services.hpp>

#include "fakes.hpp"
#include "temp_dir.hpp"

namespace {

namespace mac = shell::platform::macos;
using test_support::TempDir;

// The Text only borrows the string's bytes. A temporary such as txt(staged.string()) lives until
// the end of the full expression, which covers the call, but a Text that is kept needs a string
// that is kept too.
mac::Text txt(const std::string& s) {
  return mac::Text{s.data(), s.size()};
}

// One row of the table. Here a missing home or identifier is an empty string, while nullopt for
// folder means that log_folder must return false.
struct FolderCase {
  const char* name;
  std::string home;
  std::string identifier;
  std::optional<std::string> folder;
};

class LogFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(LogFolder, IsUnderTheUsersLibraryLogs) {
  const auto& c = GetParam();
  char out[256];
  std::size_t length = 0;
  const bool made = mac::log_folder(txt(c.home), txt(c.identifier), out, sizeof out, length);
  ASSERT_EQ(made, c.folder.has_value());
  if (made) {
    // The string is built from the reported length, so the test does not rely on a terminating
    // null in the buffer.
    EXPECT_EQ(std::string(out, length), *c.folder);
  }
}

// The "TooLong" home is 7 + 300 = 307 bytes and cannot fit the 256-byte buffer, so the call must
// fail instead of cutting the path short. The other refusals are an empty home, an empty
// identifier, and identifiers that would lead out of Logs.
INSTANTIATE_TEST_SUITE_P(
    Services, LogFolder,
    ::testing::Values(FolderCase{"Plain", "/Users/ann", "app.vornix.hub.desktop",
                                 "/Users/ann/Library/Logs/app.vornix.hub.desktop/"},
                      FolderCase{"HomeWithSlash", "/Users/ann/", "app.vornix.hub.desktop",
                                 "/Users/ann/Library/Logs/app.vornix.hub.desktop/"},
                      FolderCase{"NoHome", "", "app.vornix.hub.desktop", std::nullopt},
                      FolderCase{"NoIdentifier", "/Users/ann", "", std::nullopt},
                      FolderCase{"IdentifierWithSlash", "/Users/ann", "../../etc", std::nullopt},
                      FolderCase{"DotDot", "/Users/ann", "..", std::nullopt},
                      FolderCase{"TooLong", "/Users/" + std::string(300, 'a'), "app",
                                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Services, PeerOfTheSameUserIsAccepted) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Both ends were made by this process, so the peer's user is our own. For the invalid descriptor
  // below no peer can be looked up, and that counts as a refusal.
  EXPECT_TRUE(mac::peer_is_current_user(pair[0]));
  close(pair[0]);
  close(pair[1]);
  EXPECT_FALSE(mac::peer_is_current_user(-1));
}

TEST(Services, PeerOfAnotherUserIsRefused) {
  // Only root can switch the child to another user id, so without it the test is skipped and not
  // failed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TempDir dir;
  // The other user must be able to pass through this folder to reach the socket. The socket file
  // gets its own chmod after bind, since connecting needs write permission on it and the umask may
  // have removed that.
  chmod(dir.path().c_str(), 0777);
  const std::string path = (dir.path() / "instance.sock").string();
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so that at least one zero byte of the cleared address remains after the path as
  // its terminator.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  chmod(path.c_str(), 0777);
  // Listening starts before the fork, so the child cannot try to connect too early.
  ASSERT_EQ(listen(listener, 1), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child drops its group first, because after setuid it would no longer have the right to. It
  // leaves through _exit in every case, so it neither runs the test's destructors, which would
  // remove the folder under the parent, nor continues with other tests. Status 2 means the switch
  // failed, 3 the connection.
  if (child == 0) {
    // Another user (nobody) connects, as a second launch of someone else would.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
    // The read blocks until the parent closes its end, which keeps the child connected while its
    // user is checked.
    char byte;
    (void)read(s, &byte, 1);
    _exit(0);
  }
  const int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  EXPECT_FALSE(mac::peer_is_current_user(peer));
  // Must come before waitpid: the child ends only when this close wakes its read, so the other
  // order would leave both waiting.
  close(peer);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(listener);
}

// A file that cannot be opened reads as an empty string, so it shows up as a mismatch in the
// comparison.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Services, ExchangeSwapsTwoBundlesAtOnce) {
  TempDir dir;
  const auto installed = dir.path() / "Vornix.app";
  const auto staged = dir.path() / ".staged.app";
  std::filesystem::create_directories(installed / "Contents");
  std::filesystem::create_directories(staged / "Contents");
  std::ofstream(installed / "Contents" / "version") << "0.1.7";
  std::ofstream(staged / "Contents" / "version") << "0.1.8";
  // Both folders have contents, so a plain rename could not put one over the other. After the swap
  // the old version is still there under the staged name.
  ASSERT_TRUE(mac::exchange_paths(txt(staged.string()), txt(installed.string())));
  EXPECT_EQ(read_file(installed / "Contents" / "version"), "0.1.8");
  EXPECT_EQ(read_file(staged / "Contents" / "version"), "0.1.7");
  // With one side missing nothing may move, so the installed version is read again afterwards.
  EXPECT_FALSE(
      mac::exchange_paths(txt((dir.path() / "missing").string()), txt(installed.string())));
  EXPECT_EQ(read_file(installed / "Contents" / "version"), "0.1.8");
  EXPECT_FALSE(mac::exchange_paths(mac::Text{}, txt(installed.string())));
}

// One row of the table. An empty input, the default, means that the script has no "<" redirection.
struct ScriptCase {
  const char* name;
  std::vector<std::string> args;
  std::string script;
  std::string input = {};
};

class AdministratorScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(AdministratorScript, QuotesEveryWordForTheShellThenForAppleScript) {
  const auto& c = GetParam();
  const std::string program = "/Applications/Vornix.app/Contents/MacOS/zel-hub-desktop";
  // These Texts point into the strings of the test parameter, which outlives the call.
  std::vector<mac::Text> args;
  for (const auto& a : c.args) args.push_back(txt(a));
  char out[1024];
  std::size_t length = 0;
  ASSERT_TRUE(mac::administrator_script(txt(program), args.data(), args.size(), txt(c.input), out,
                                        sizeof out, length));
  EXPECT_EQ(std::string(out, length), c.script);
}

// Two layers of quoting are traced here. The word it's becomes 'it'\''s' for the shell, and
// AppleScript then doubles the backslash: 'it'\\''s'. The word q"b\s needs only single quotes for
// the shell, then AppleScript turns it into 'q\"b\\s'. Metacharacters such as $( and && stay as
// they are, since single quotes already make them plain text. The input path is quoted like an
// argument.
INSTANTIATE_TEST_SUITE_P(
    Services, AdministratorScript,
    ::testing::Values(
        ScriptCase{
            "NoArguments",
            {},
            R"(do shell script "'/Applications/Vornix.app/Contents/MacOS/zel-hub-desktop'" with administrator privileges)"},
        ScriptCase{
            "Spaces",
            {"--install", "/tmp/a b.tar.gz"},
            R"(do shell script "'/Applications/Vornix.app/Contents/MacOS/zel-hub-desktop' '--install' '/tmp/a b.tar.gz'" with administrator privileges)"},
        ScriptCase{
            "SingleQuote",
            {"it's"},
            R"(do shell script "'/Applications/Vornix.app/Contents/MacOS/zel-hub-desktop' 'it'\\''s'" with administrator privileges)"},
        ScriptCase{
            "DoubleQuoteAndBackslash",
            {R"(q"b\s)"},
            R"(do shell script "'/Applications/Vornix.app/Contents/MacOS/zel-hub-desktop' 'q\"b\\s'" with administrator privileges)"},
        ScriptCase{
            "InputFromAFile",
            {"install"},
            R"(do shell script "'/Applications/Vornix.app/Contents/MacOS/zel-hub-desktop' 'install' < '/private/var/folders/x y/it'\\''s'" with administrator privileges)",
            "/private/var/folders/x y/it's"},
        ScriptCase{
            "ShellMetacharacters",
            {"$(reboot); `id` && x"},
            R"(do shell script "'/Applications/Vornix.app/Contents/MacOS/zel-hub-desktop' '$(reboot); `id` && x'" with administrator privileges)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Services, AdministratorScriptRefusesWhatItCannotQuote) {
  // The explicit length keeps the null byte and the "b" after it; built from the bare literal, the
  // string would end after "a". No program argument can carry a null byte, so the script must be
  // refused.
  const std::string with_nul("a\0b", 3);
  const mac::Text args[] = {txt(with_nul)};
  char out[1024];
  std::size_t length = 0;
  EXPECT_FALSE(
      mac::administrator_script(mac::Text{"/bin/true", 9}, args, 1, {}, out, sizeof out, length));
  // The opening words "do shell script " alone take 16 characters, so the script cannot fit and
  // must not come out truncated.
  char small[16];
  EXPECT_FALSE(mac::administrator_script(mac::Text{"/bin/true", 9}, nullptr, 0, {}, small,
                                         sizeof small, length));
}

TEST(Services, AdministratorRunGoesThroughAppleScriptAndReportsARefusal) {
  fake::install();
  fake::clear_calls();
  const std::string arg = "/tmp/update.tar.gz";
  const mac::Text args[] = {txt(arg)};
  fake::set(fake::class_object("NSAppleScript"), "nextResult", nullptr);  // the user refuses
  EXPECT_FALSE(mac::run_as_administrator(mac::Text{"/bin/true", 9}, args, 1, {}));
  const auto made = fake::calls("initWithSource:");
  // Read before the second run, so it counts the refused run alone.
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(fake::text(reinterpret_cast<fake::Obj>(made[0].args[0])),
            R"(do shell script "'/bin/true' '/tmp/update.tar.gz'" with administrator privileges)");
  fake::set(fake::class_object("NSAppleScript"), "nextResult",
            fake::make("NSAppleEventDescriptor"));
  EXPECT_TRUE(mac::run_as_administrator(mac::Text{"/bin/true", 9}, args, 1, {}));
  // The calls are not cleared between the two runs, so the total of two shows that the refused
  // script was executed as well as the accepted one.
  EXPECT_EQ(fake::calls("executeAndReturnError:").size(), 2u);
}

}  // namespace
