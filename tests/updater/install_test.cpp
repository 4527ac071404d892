/*
 * Installs real archives over a small application folder and checks that the folder ends up as the
 * whole new release or exactly as it was. A package is described as a list of Entry values, often
 * a variation on new_release, which write_archive turns into a compressed tar and the fixture's
 * install() passes to su::install_package_fd as an open descriptor. Outcomes are judged by
 * comparing snapshot() maps taken before and after, and by siblings(), which reveals anything left
 * beside the folder. Hooks called between the installation's steps let tests make it fail, kill
 * its process or change the package midway.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "shell/updater/install.hpp"
#include "shell/updater/minisign.hpp"
#include "shell/updater/version.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace su = shell::updater;

// One member of a test archive. Members are written in list order, which matters for links and for
// entries that pass through them. The content is ignored for folders, devices and fifos.
struct Entry {
  enum Type { file, dir, symlink, hardlink, chardev, fifo } type;
  std::string name;
  std::string content;  // file data, or the link target
  unsigned mode = 0644;
};

// Names and link targets go into the archive just as given, unchecked, so that hostile paths reach
// the installer. The function returns void because ASSERT_EQ needs that; a failure here ends this
// function but not its caller.
void write_archive(const fs::path& path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.type) {
      case Entry::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size belongs in the tar header, so it must be set before the header is written;
        // libarchive accepts no more data than was announced.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case Entry::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case Entry::hardlink:
        // A hard link is a regular file entry with a link target. It gets no size and no data, as
        // its content is that of the entry it names.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case Entry::chardev:
        archive_entry_set_filetype(entry, AE_IFCHR);
        // The device exists merely as a header in the archive, so writing it needs no privileges.
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
      case Entry::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    archive_write_header(a, entry);
    if (e.type == Entry::file) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes the compressor; before this the file on disk
  // is incomplete.
  archive_write_close(a);
  archive_write_free(a);
}

// Every entry under `root`: type letter, then content, link target or nothing, then mode.
using Snapshot = std::map<std::string, std::string>;
// The root itself is not in the map, so its own mode and owner need separate checks. Links to
// folders are recorded but not entered, which is how recursive_directory_iterator behaves by
// default.
Snapshot snapshot(const fs::path& root) {
  Snapshot out;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    // lstat describes a link itself; stat would report its target and hide that an entry is a
    // link.
    lstat(item.path().c_str(), &st);
    std::string rel = item.path().lexically_relative(root).string();
    // The mode is printed in decimal: 0755 reads 493, 0644 reads 420 and 0600 reads 384. The mask
    // keeps the set-id and sticky bits, so a file left at 04755 would read 2541 and fail the
    // comparison.
    std::string mode = " " + std::to_string(st.st_mode & 07777);
    if (S_ISLNK(st.st_mode))
      out[rel] = "l " + fs::read_symlink(item.path()).string();
    else if (S_ISDIR(st.st_mode))
      out[rel] = "d" + mode;
    else
      out[rel] = "f " + updater_test::read_text(item.path()) + mode;
  }
  return out;
}

// Tests replace the program through entries[2], so its position must not change. The hard link has
// to follow the file it names. Some names start with ./ and some do not, and lib and share have no
// folder entries, so the installer must cope with both spellings and create missing parents.
const std::vector<Entry> new_release = {
    {Entry::dir, "./", "", 0755},
    {Entry::dir, "./bin", "", 0755},
    {Entry::file, "./bin/zel-hub-desktop", "new program", 0755},
    {Entry::file, "lib/libhub.so.2", "library", 04755},  // set-id bits are dropped
    {Entry::symlink, "lib/libhub.so", "libhub.so.2"},
    {Entry::symlink, "bin/lib", "../lib"},
    {Entry::hardlink, "lib/libhub-copy.so", "lib/libhub.so.2"},
    {Entry::file, "share/doc/notes.txt", "notes", 0600},
};

// Builds an old installation, in a folder with a space in its name, that each test tries to
// replace. The file data/old.txt has no counterpart in new_release, so it would give away an
// installer that merged the trees instead of replacing the folder.
class UpdaterInstall : public testing::Test {
protected:
  void SetUp() override {
    app = dir / "Vornix Hub";
    fs::create_directories(app / "bin");
    fs::create_directories(app / "data");
    updater_test::write_text(app / "bin/zel-hub-desktop", "old program");
    fs::permissions(app / "bin/zel-hub-desktop", fs::perms(0755));
    updater_test::write_text(app / "data/old.txt", "old data");
    fs::permissions(app, fs::perms(0755));
    // Taken after the contents and modes are final; a change to the tree below this line would
    // make an untouched folder look modified.
    old_tree = snapshot(app);
    fs::create_directories(dir / "outside");
    // The executable is named relative to the application folder. Tests that need another target
    // change this member before calling install().
    target = {app, "bin/zel-hub-desktop"};
  }

  // Rewrites the same package file on every call, so a test can install several times in a row.
  // With the default rules no version, target or signature is asked for.
  std::expected<void, std::string> install(const std::vector<Entry>& entries,
                                           const su::InstallHooks& hooks = {},
                                           const su::InstallRules& rules = {}) {
    auto package = dir / "package.tar.gz";
    write_archive(package, entries);
    int fd = open(package.c_str(), O_RDONLY | O_CLOEXEC);
    auto result = su::install_package_fd(fd, target, hooks, rules);
    close(fd);
    return result;
  }

  // Only the application folder, its lock file and what the test itself made may exist beside
  // it.
  std::vector<std::string> siblings() const {
    // Returns what is unexpected, such as a staging folder that was not removed. Names a test
    // creates on purpose have to be excluded here or the check for emptiness fails.
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir.path()))
      if (item.path().filename() != "Vornix Hub" && item.path().filename() != "outside" &&
          item.path().filename() != "package.tar.gz" &&
          item.path().filename() != ".Vornix Hub.lock")
        names.push_back(item.path().filename().string());
    return names;
  }

  updater_test::TempDir dir;
  fs::path app;
  Snapshot old_tree;
  su::InstallTarget target;
};

TEST_F(UpdaterInstall, ReplacesTheWholeFolder) {
  auto result = install(new_release);
  ASSERT_TRUE(result.has_value()) << result.error();
  Snapshot tree = snapshot(app);
  EXPECT_EQ(tree["bin/zel-hub-desktop"], "f new program 493");
  // The package gives this file mode 04755; 493 is 0755, so the set-user-ID bit is gone and the
  // rest is kept.
  EXPECT_EQ(tree["lib/libhub.so.2"], "f library 493");
  EXPECT_EQ(tree["lib/libhub.so"], "l libhub.so.2");
  EXPECT_EQ(tree["lib/libhub-copy.so"], "f library 493");
  EXPECT_EQ(tree["share/doc/notes.txt"], "f notes 384");
  EXPECT_EQ(tree.count("data/old.txt"), 0u);  // nothing of the old tree survives
  // Reads through two links, bin/lib to ../lib and then libhub.so to libhub.so.2, which shows that
  // relative links still resolve once the folder is in its final place.
  EXPECT_EQ(updater_test::read_text(app / "bin/lib/libhub.so"), "library");
  EXPECT_EQ(fs::status(app).permissions(), fs::perms(0755));
  EXPECT_TRUE(siblings().empty());
}

// The archive is well formed and harmless, but swapping it in would leave nothing at the path the
// target names.
TEST_F(UpdaterInstall, PackageWithoutTheProgramIsRefused) {
  auto result = install({{Entry::file, "bin/other", "x", 0755}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the update package does not contain bin/zel-hub-desktop");
  EXPECT_EQ(snapshot(app), old_tree);
  EXPECT_TRUE(siblings().empty());
}

TEST_F(UpdaterInstall, TargetMustNameAnInstallation) {
  // The tool outside really exists and is executable, so the first target below is refused for
  // leaving the folder and not for naming a missing file.
  updater_test::write_text(dir / "outside/tool", "x");
  fs::permissions(dir / "outside/tool", fs::perms(0755));
  // In order: an executable outside the folder, an application folder given as a relative path, an
  // executable that does not exist, and an absolute path to the right executable, which is refused
  // even though it lies inside the folder.
  for (su::InstallTarget bad : {su::InstallTarget{app, "../outside/tool"}, su::InstallTarget{"Vornix Hub", "bin/zel-hub-desktop"},
                                su::InstallTarget{app, "bin/missing"}, su::InstallTarget{app, app / "bin/zel-hub-desktop"}}) {
    target = bad;
    EXPECT_FALSE(install(new_release).has_value()) << bad.app_dir << " " << bad.executable;
  }
  EXPECT_EQ(snapshot(app), old_tree);
  EXPECT_TRUE(siblings().empty());
}

// One installation at a time: the lock is an flock on a file beside the folder that only the
// installing user may open.
TEST_F(UpdaterInstall, OneInstallationAtATime) {
  // The first installation creates the lock file and leaves it in place, which the checks below
  // rely on.
  ASSERT_TRUE(install(new_release).has_value());
  const fs::path lock = dir / ".Vornix Hub.lock";
  struct stat st {};
  ASSERT_EQ(lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());

  const Snapshot installed = snapshot(app);
  // An flock belongs to the open file, not to the process, so this second opening conflicts with
  // the installer's own even though both happen in the same process.
  int held = open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  auto busy = install(new_release);
  // Closing the one descriptor releases the lock. The last installation of the test then succeeds
  // with the file still there, so it is the lock that blocks and not the file's existence.
  close(held);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), "another installation of the application is in progress");
  EXPECT_EQ(snapshot(app), installed);
  EXPECT_TRUE(install(new_release).has_value());
}

// Anyone may open the folder above the application; another user's flock on it (or on
// anything but the lock file, which they cannot open) blocks nothing.
TEST_F(UpdaterInstall, AnotherUsersLockOnTheFolderAboveBlocksNothing) {
  // The other user needs read access to the folder to open and lock it.
  fs::permissions(dir.path(), fs::perms(0755));
  // The child writes to ready once it holds the lock; the parent closes done when the installation
  // is over. This keeps the lock held for the whole installation without any sleeping.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The child must give up its copy of done[1]. While it held a writing end itself, its read
    // below would never see the end of the pipe.
    close(ready[0]);
    close(done[1]);
    // As another user when this test may become one; either way a separate holder of the lock.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    // Opened after the change of user, so the descriptor and its lock are the other user's.
    int parent = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0 || flock(parent, LOCK_EX) != 0) _exit(3);
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(4);
    (void)!read(done[0], &byte, 1);
    // Leaving drops the lock. _exit skips the exit handlers and buffers copied from the test
    // process, and the different codes above tell which step failed.
    _exit(0);
  }
  // Without this close, a child that failed before writing would leave the read below waiting
  // forever instead of returning 0.
  close(ready[1]);
  close(done[0]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the other user could not lock the folder";
  auto result = install(new_release);
  // This ends the child's read and has to come before waitpid, or each process would wait for the
  // other. The result is asserted after that, so the child is collected even when the installation
  // failed.
  close(done[1]);
  close(ready[0]);
  int status = 0;
  waitpid(holder, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(updater_test::read_text(app / "bin/zel-hub-desktop"), "new program");
}

// A lock file that someone else could open, or that is not a plain file, is never used.
TEST_F(UpdaterInstall, LockFileOthersCouldHoldIsRefused) {
  // This is the name the installer uses by default, beside the application folder. Each case puts
  // something unsuitable there first.
  const fs::path lock = dir / ".Vornix Hub.lock";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  std::vector<Case> cases = {
      {"readable_by_group",
       [&] {
         updater_test::write_text(lock, "");
         fs::permissions(lock, fs::perms(0640));
       }},
      {"link_to_a_file",
       [&] {
         // The link's target is a plain file of this user with mode 0600, which would do as a lock
         // file, so the link is the sole reason for refusal.
         updater_test::write_text(dir / "outside/elsewhere", "");
         fs::permissions(dir / "outside/elsewhere", fs::perms(0600));
         fs::create_symlink(dir / "outside/elsewhere", lock);
       }},
      {"folder", [&] { fs::create_directory(lock); }},
  };
  // Giving a file to another user needs root, so this case is added just when the tests run as
  // root.
  if (geteuid() == 0)
    cases.push_back({"file_of_another_user", [&] {
                       updater_test::write_text(lock, "");
                       fs::permissions(lock, fs::perms(0600));
                       ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
                     }});
  for (const auto& c : cases) {
    c.make();
    auto result = install(new_release);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_NE(result.error().find("installation lock file .Vornix Hub.lock"), std::string::npos)
        << c.name << ": " << result.error();
    EXPECT_EQ(snapshot(app), old_tree) << c.name;
    // Clears the way for the next case. For the link this removes the link and not its target, and
    // the folder can be removed because it is still empty.
    fs::remove(lock);
  }
  // With the unsuitable file gone the same installation succeeds, so the refusals left nothing
  // behind that blocks it.
  EXPECT_TRUE(install(new_release).has_value());
}

// A per-user installation names a lock file in its private folder: nothing is made beside the
// application folder.
TEST_F(UpdaterInstall, LockFileInAPrivateFolder) {
  updater_test::TempDir own;
  // Set before install(), which passes the whole target on. The default name beside the
  // application must then stay unused.
  target.lock_file = own / "app.update.lock";
  ASSERT_TRUE(install(new_release).has_value());
  // symlink_status does not follow links, so even a dangling link under this name would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".Vornix Hub.lock")));
  EXPECT_EQ(fs::status(target.lock_file).permissions(), fs::perms(0600));
}

// Calls the installer directly because the fixture's install() would overwrite the text with a
// real archive.
TEST_F(UpdaterInstall, NotAnArchive) {
  auto package = dir / "package.tar.gz";
  updater_test::write_text(package, "plain text, not gzip");
  int fd = open(package.c_str(), O_RDONLY | O_CLOEXEC);
  auto result = su::install_package_fd(fd, target);
  close(fd);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(snapshot(app), old_tree);
  EXPECT_TRUE(siblings().empty());
}

// Entries to add after new_release, and a part of the message that must refuse them. The part
// leaves out the entry's name, so a substring is compared.
struct HostileCase {
  const char* name;
  std::vector<Entry> entries;
  const char* error_part;
};

// GoogleTest finds this through the argument's namespace and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class UpdaterInstallHostile : public UpdaterInstall, public testing::WithParamInterface<HostileCase> {};

// The bad entries follow a complete, valid release, so a refusal must also discard whatever was
// unpacked before them. The comparison covers three places: the application folder, the folder
// outside it and the space beside it.
TEST_P(UpdaterInstallHostile, RefusedWithNothingWrittenOutside) {
  std::vector<Entry> entries = new_release;
  // A copy is taken because the placeholder is replaced in it; the parameter table is shared and
  // constant.
  for (auto e : GetParam().entries) {
    // "@OUT@" stands for the absolute path of the folder beside the application.
    for (std::string* text : {&e.name, &e.content})
      if (auto at = text->find("@OUT@"); at != std::string::npos) text->replace(at, 5, (dir / "outside").string());
    entries.push_back(e);
  }
  // Gives the hard link cases an existing file to aim at, and lets the snapshot below show a
  // change to its content or mode as well as added files.
  updater_test::write_text(dir / "outside/secret", "secret");
  auto result = install(entries);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find(GetParam().error_part), std::string::npos) << result.error();
  EXPECT_EQ(snapshot(app), old_tree);
  EXPECT_EQ(snapshot(dir / "outside"), (Snapshot{{"secret", "f secret 420"}}));
  EXPECT_TRUE(siblings().empty());
}

// The names become test names, so they are limited to letters, digits and underscores. Paths are
// judged step by step: bin/../../outside goes into bin, back to the root and then above it. bin/..
// comes out at the root itself and is refused all the same. The links tools and bin/zz stay inside
// and would be allowed alone; writing through them is what is refused. The duplicate repeats a
// file that new_release already contains.
std::vector<HostileCase> hostile_cases() {
  return {
      HostileCase{
          "absolute_name", {{Entry::file, "@OUT@/evil", "x"}}, "escapes the application folder"},
      HostileCase{
          "dot_dot", {{Entry::file, "../outside/evil", "x"}}, "escapes the application folder"},
      HostileCase{"dot_dot_inside",
                  {{Entry::file, "bin/../../outside/evil", "x"}},
                  "escapes the application folder"},
      HostileCase{
          "dot_dot_harmless_looking", {{Entry::dir, "bin/.."}}, "escapes the application folder"},
      HostileCase{"symlink_absolute",
                  {{Entry::symlink, "bin/etc", "/etc"}},
                  "links outside the application folder"},
      HostileCase{"symlink_up_and_out",
                  {{Entry::symlink, "bin/up", "../../outside"}},
                  "links outside the application folder"},
      // Lexically share/up/../.. is the root, but share/up is itself a link to the root, so
      // the kernel would resolve it to the folder's parent.
      HostileCase{"symlink_up_after_link",
                  {{Entry::symlink, "share/up", ".."}, {Entry::symlink, "share/x", "up/../.."}},
                  "links outside the application folder"},
      HostileCase{"symlink_lexically_above_root",
                  {{Entry::symlink, "share/x", "doc/../../.."}},
                  "links outside the application folder"},
      HostileCase{"write_through_own_link",
                  {{Entry::symlink, "tools", "bin"}, {Entry::file, "tools/evil", "x"}},
                  "passes through a link"},
      HostileCase{
          "file_replaces_through_link",
          {{Entry::symlink, "bin/zz", "../share"}, {Entry::file, "bin/zz/doc/notes.txt", "x"}},
          "passes through a link"},
      HostileCase{"hardlink_outside",
                  {{Entry::hardlink, "bin/secret", "../outside/secret"}},
                  "links outside the application folder"},
      HostileCase{"hardlink_absolute",
                  {{Entry::hardlink, "bin/secret", "@OUT@/secret"}},
                  "links outside the application folder"},
      // share/doc/up -> ../.. is the root where it is; a second name for it one level up
      // would resolve to the folder's parent.
      HostileCase{
          "hardlink_to_symlink",
          {{Entry::symlink, "share/doc/up", "../.."}, {Entry::hardlink, "bin/up", "share/doc/up"}},
          "is a hard link to a link"},
      HostileCase{
          "character_device", {{Entry::chardev, "bin/null"}}, "is a device or special file"},
      HostileCase{"fifo", {{Entry::fifo, "bin/pipe"}}, "is a device or special file"},
      HostileCase{
          "duplicate_file", {{Entry::file, "share/doc/notes.txt", "again"}}, "could not create"}};
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdaterInstallHostile, testing::ValuesIn(hostile_cases()),
    [](const auto& info) { return std::string(info.param.name); });

// Indexed by the value of the enum, so the names must follow the order of su::InstallStep, and a
// step added there needs a name here to keep the index in range.
std::string step_name(su::InstallStep step) {
  static const char* names[] = {"staged", "unpacked", "checked", "swapped", "cleaned"};
  return names[static_cast<int>(step)];
}

// The step after which the hook reports failure, and whether the installer may swap the folders by
// a single exchange or must use two renames.
struct FailureCase {
  su::InstallStep step;
  bool exchange;
};

class UpdaterInstallFailure : public UpdaterInstall, public testing::WithParamInterface<FailureCase> {};

// A failure after staged, unpacked or checked comes before the swap, so the old folder just has to
// be left alone. After swapped the new folder is already in place and the installer must put the
// old one back, which the two values of exchange test for both ways of swapping.
TEST_P(UpdaterInstallFailure, OldFolderComesBack) {
  su::InstallHooks hooks;
  hooks.allow_exchange = GetParam().exchange;
  // Returning false makes the installation fail at that point. For unpacked, the hook lets staged
  // pass, then stops the run before the tree is checked.
  hooks.after_step = [&](su::InstallStep s) { return s != GetParam().step; };
  auto result = install(new_release, hooks);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the installation failed");
  EXPECT_EQ(snapshot(app), old_tree);
  EXPECT_TRUE(siblings().empty());
}

INSTANTIATE_TEST_SUITE_P(Steps, UpdaterInstallFailure,
                         testing::Values(FailureCase{su::InstallStep::staged, true},
                                         FailureCase{su::InstallStep::unpacked, true},
                                         FailureCase{su::InstallStep::checked, true},
                                         FailureCase{su::InstallStep::swapped, true},
                                         FailureCase{su::InstallStep::unpacked, false},
                                         FailureCase{su::InstallStep::swapped, false}),
                         [](const auto& info) {
                           // The suffix keeps the names unique, as unpacked and swapped appear
                           // once for each way of swapping.
                           return step_name(info.param.step) + (info.param.exchange ? "_exchange" : "_two_renames");
                         });

// The failure cases cover undoing a swap by two renames; this one covers completing it.
TEST_F(UpdaterInstall, TwoRenameSwapInstalls) {
  su::InstallHooks hooks;
  hooks.allow_exchange = false;
  auto result = install(new_release, hooks);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(updater_test::read_text(app / "bin/zel-hub-desktop"), "new program");
  EXPECT_TRUE(siblings().empty());
}

// Runs in the child process of a death test. SIGKILL can't be caught, so no destructor or cleanup
// code runs, as in a sudden loss of the process. If the step is never reached, the normal exit
// with status 0 makes the death test fail.
[[noreturn]] void install_and_die(const fs::path& package, const su::InstallTarget& target, su::InstallStep kill_after) {
  su::InstallHooks hooks;
  hooks.after_step = [&](su::InstallStep s) {
    if (s == kill_after) raise(SIGKILL);
    return true;
  };
  int fd = open(package.c_str(), O_RDONLY | O_CLOEXEC);
  (void)su::install_package_fd(fd, target, hooks);
  std::_Exit(0);
}

class UpdaterInstallKilled : public UpdaterInstall, public testing::WithParamInterface<su::InstallStep> {};

// The process dies after a step; the folder is then complete, old or new, and the next
// installation clears what the dead one left behind.
TEST_P(UpdaterInstallKilled, LeavesACompleteFolder) {
  auto package = dir / "package.tar.gz";
  write_archive(package, new_release);
  su::InstallStep kill_after = GetParam();
  // The statement runs in a child process: its changes on disk remain for the checks below, while
  // the variables of this process stay untouched.
  EXPECT_EXIT(install_and_die(package, target, kill_after), testing::KilledBySignal(SIGKILL), "");
  Snapshot tree = snapshot(app);
  bool is_old = tree == old_tree;
  // A new tree is recognised by the new program, by the last file of the release, which would be
  // missing from a partly unpacked tree, and by the absence of the old data.
  bool is_new = tree.count("bin/zel-hub-desktop") && tree["bin/zel-hub-desktop"] == "f new program 493" &&
                tree.count("share/doc/notes.txt") && !tree.count("data/old.txt");
  EXPECT_TRUE(is_old || is_new);
  // Depends on the order of the enum: after staged, unpacked and checked the old folder must still
  // be there, after swapped and cleaned the new one.
  EXPECT_EQ(is_new, kill_after >= su::InstallStep::swapped);

  // The kernel released the dead process's lock, so the lock file it left does not block this run.
  // The check of siblings() then shows that the abandoned folders are gone too.
  auto again = install(new_release);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(siblings().empty());
}

INSTANTIATE_TEST_SUITE_P(Steps, UpdaterInstallKilled,
                         testing::Values(su::InstallStep::staged, su::InstallStep::unpacked, su::InstallStep::checked,
                                         su::InstallStep::swapped, su::InstallStep::cleaned),
                         [](const auto& info) { return step_name(info.param); });

// ---- What the new tree must satisfy -------------------------------------------------------

struct VersionCase {
  // Three versions meet in a case: the one marked inside the program, the one the release claims
  // to be, and the one already running. The first two must be equal, and newer than the third.
  const char* name;
  const char* program_version;  // "": an unmarked program
  const char* release;
  const char* running;
  const char* error;  // nullptr: installs
};

void PrintTo(const VersionCase& c, std::ostream* os) {
  *os << c.name;
}

class UpdaterInstallVersion : public UpdaterInstall,
                              public testing::WithParamInterface<VersionCase> {};

// The signature covers the bytes, not the version: the program inside must be the release.
TEST_P(UpdaterInstallVersion, ProgramMustBeTheNewerRelease) {
  const VersionCase& c = GetParam();
  std::vector<Entry> entries = new_release;
  // Entry 2 is the program. An empty version string ends at once, so its first character is zero
  // and the program is written without a mark.
  entries[2].content = *c.program_version
                           ? updater_test::marked_program("new program", c.program_version)
                           : std::string("new program");
  // The rules hold pointers to these two versions, so both must outlive the call to install().
  auto release = *su::Version::parse(c.release);
  auto running = *su::Version::parse(c.running);
  auto result = install(
      entries, {},
      {.package_kind = updater_test::package_kind(), .version = &release, .newer_than = &running});
  if (!c.error) {
    ASSERT_TRUE(result.has_value()) << result.error();
    // The installed file also carries the version mark, so program_text is used to compare just
    // the program's own text.
    EXPECT_EQ(updater_test::program_text(app / "bin/zel-hub-desktop"), "new program");
    return;
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), c.error);
  EXPECT_EQ(snapshot(app), old_tree);
  EXPECT_TRUE(siblings().empty());
}

// Two installations without a restart: the second is measured against what the first
// installed, not only against the running version.
TEST_F(UpdaterInstall, SecondInstallationMustBeNewerThanTheFirst) {
  // The running version stays 0.1.7 throughout, as it would in a process that was not restarted.
  // What changes is the program on disk.
  const auto running = *su::Version::parse("0.1.7");
  // The program's text includes its version, so a snapshot or program_text tells which release is
  // installed.
  auto release = [](const char* version) {
    std::vector<Entry> entries = new_release;
    entries[2].content = updater_test::marked_program(std::string("program ") + version, version);
    return entries;
  };
  const auto first = *su::Version::parse("0.1.9");
  auto installed = install(
      release("0.1.9"), {},
      {.package_kind = updater_test::package_kind(), .version = &first, .newer_than = &running});
  ASSERT_TRUE(installed.has_value()) << installed.error();
  const Snapshot after_first = snapshot(app);

  // 0.1.8 is newer than the running 0.1.7 and would pass if that were the whole check; it is
  // refused because 0.1.9 is already in the folder.
  const auto second = *su::Version::parse("0.1.8");
  auto older = install(
      release("0.1.8"), {},
      {.package_kind = updater_test::package_kind(), .version = &second, .newer_than = &running});
  ASSERT_FALSE(older.has_value());
  EXPECT_EQ(older.error(),
            "the update package's version 0.1.8 is not newer than the installed version 0.1.9");
  EXPECT_EQ(snapshot(app), after_first);

  // Newer than both the running and the installed version, so the earlier refusal does not prevent
  // later updates.
  const auto third = *su::Version::parse("0.2.0");
  auto newer = install(
      release("0.2.0"), {},
      {.package_kind = updater_test::package_kind(), .version = &third, .newer_than = &running});
  ASSERT_TRUE(newer.has_value()) << newer.error();
  EXPECT_EQ(updater_test::program_text(app / "bin/zel-hub-desktop"), "program 0.2.0");
}

// A package signed for another machine or another kind of installation is refused before the
// swap, whatever key the server listed it under.
struct TargetCase {
  const char* name;
  // The complete content of the program file, so a case can leave out the ELF header, the mark or
  // both.
  std::string program;
  const char* error;  // nullptr: installs
};

void PrintTo(const TargetCase& c, std::ostream* os) {
  *os << c.name;
}

class UpdaterInstallTarget : public UpdaterInstall,
                             public testing::WithParamInterface<TargetCase> {};

// The rules name a target but no version, so a refusal can't come from the version checks.
TEST_P(UpdaterInstallTarget, ProgramMustBeForThisInstallation) {
  const TargetCase& c = GetParam();
  std::vector<Entry> entries = new_release;
  entries[2].content = c.program;
  auto result = install(entries, {},
                        {.package_kind = updater_test::package_kind(), .target = "linux-x86_64"});
  if (!c.error) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(updater_test::program_text(app / "bin/zel-hub-desktop"), "new program");
    return;
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), c.error);
  EXPECT_EQ(snapshot(app), old_tree);
  EXPECT_TRUE(siblings().empty());
}

// The target named in the mark and the machine in the ELF header are separate conditions.
// another_elf_machine names the right target yet is refused for its header, while a_script has a
// proper mark and no ELF header at all. marked_before_targets keeps just the first 103 characters
// of a mark and is treated like a program that names no target.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdaterInstallTarget,
    testing::Values(
        TargetCase{"this_machine", updater_test::marked_program("new program", "0.2.0"), nullptr},
        TargetCase{"marked_for_aarch64",
                   updater_test::marked_program("new program", "0.2.0", "", "linux-aarch64", 183),
                   "the update package is built for linux-aarch64, not linux-x86_64"},
        TargetCase{"another_elf_machine",
                   updater_test::marked_program("new program", "0.2.0", "", "linux-x86_64", 183),
                   "the update package's program is built for aarch64, not x86_64"},
        TargetCase{"a_32_bit_program",
                   updater_test::marked_program("new program", "0.2.0", "", "linux-x86_64", 3),
                   "the update package's program is built for x86, not x86_64"},
        TargetCase{"the_deb_channel",
                   updater_test::marked_program("new program", "0.2.0", "deb"),
                   "the update package is built for linux-x86_64-deb, not linux-x86_64"},
        TargetCase{"for_macos",
                   updater_test::marked_program("new program", "0.2.0", "", "darwin-x86_64"),
                   "the update package is built for darwin-x86_64, not linux-x86_64"},
        TargetCase{"a_script",
                   "#!/bin/sh\n" + updater_test::marker_record("", "0.2.0", "linux-x86_64"),
                   "the update package's program is not an ELF executable"},
        TargetCase{"marked_before_targets",
                   updater_test::elf_header() + "new program\n" +
                       updater_test::marker_record("", "0.2.0", "").substr(0, 103),
                   "the update package's program names no target"},
        TargetCase{"unmarked", updater_test::elf_header() + "new program",
                   "the update package's program names no target"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Table, UpdaterInstallVersion,
    testing::Values(
        VersionCase{"release", "0.2.0", "0.2.0", "0.1.7", nullptr},
        VersionCase{"newer_build", "0.1.7+2", "0.1.7+2", "0.1.7", nullptr},
        VersionCase{"old_package_served_as_new", "0.1.6", "0.2.0", "0.1.7",
                    "the update package holds version 0.1.6, not the release's version 0.2.0"},
        VersionCase{
            "old_package_served_as_itself", "0.1.6", "0.1.6", "0.1.7",
            "the update package's version 0.1.6 is not newer than the installed version 0.1.7"},
        VersionCase{
            "same_version", "0.1.7", "0.1.7", "0.1.7",
            "the update package's version 0.1.7 is not newer than the installed version 0.1.7"},
        VersionCase{"unmarked_program", "", "0.2.0", "0.1.7",
                    "the update package's program carries no version"}),
    [](const auto& info) { return std::string(info.param.name); });

// The bytes unpacked are the bytes verified: a package file that changes after its signature
// was checked (here, once the staging folder exists) is refused before the swap.
TEST_F(UpdaterInstall, PackageChangedAfterVerificationIsRefused) {
  updater_test::TempDir keys;  // beside nothing of the installation
  auto key = updater_test::generate_key(keys.path(), "release");
  auto package = keys / "package.tar.gz";
  write_archive(package, new_release);
  auto signature = su::parse_signature_file(updater_test::sign(key, package));
  // Kept because the first round overwrites the package file itself; these bytes restore it for
  // the second.
  const std::string signed_bytes = updater_test::read_text(package);
  auto public_key = su::parse_public_key_file(updater_test::read_text(key.public_file));
  ASSERT_TRUE(signature && public_key);
  auto evil = keys / "evil.tar.gz";
  // Apart from its program text this is a normal release that would install, so the signature is
  // all that can stop it.
  std::vector<Entry> evil_release = new_release;
  evil_release[2].content = "evil program";
  write_archive(evil, evil_release);

  // The first round changes the package during the installation and must fail. The second leaves
  // it alone and must succeed, which shows that the refusal came from the change and not from the
  // setup.
  for (bool swapped_in : {true, false}) {
    // Opened for writing too, because the hook changes the package through this same descriptor.
    int fd = open(package.c_str(), O_RDWR | O_CLOEXEC);
    // Each round gets a new verifier. verify_fd below is the check made before installing; the
    // verifier goes into the rules so that the bytes are checked again as the installer reads
    // them.
    su::Verifier verifier(*public_key, *signature);
    ASSERT_TRUE(su::verify_fd(*public_key, *signature, fd).has_value());
    su::InstallHooks hooks;
    hooks.after_step = [&](su::InstallStep s) {
      // staged comes before unpacked, so the bytes change after the first check has passed and
      // before the archive is unpacked.
      if (s == su::InstallStep::staged && swapped_in) {
        std::string bytes = updater_test::read_text(evil);
        EXPECT_EQ(ftruncate(fd, 0), 0);
        // pwrite leaves the descriptor's file position alone, so the installer's own reading is
        // not disturbed by the hook.
        EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
      }
      return true;
    };
    auto result = su::install_package_fd(fd, target, hooks, {.verifier = &verifier});
    close(fd);
    if (swapped_in) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "The signature verification failed");
      EXPECT_EQ(snapshot(app), old_tree);
      EXPECT_TRUE(siblings().empty());
      updater_test::write_text(package, signed_bytes);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(updater_test::read_text(app / "bin/zel-hub-desktop"), "new program");
    }
  }
}

// The elevated helper's installation: root-owned folders only, modes masked with 022, and
// leftovers removed only when they are this user's real folders. Needs root to own and chown.
class UpdaterInstallAsRoot : public UpdaterInstall {
protected:
  void SetUp() override {
    // The skip returns before the base class builds its folders, and GoogleTest then does not run
    // the test body.
    if (geteuid() != 0) GTEST_SKIP() << "installs as root: run the tests as root to cover them";
    UpdaterInstall::SetUp();
    // The root_owned rule also looks at the folder above the application, so it must start out
    // writable by its owner alone.
    fs::permissions(dir.path(), fs::perms(0755));
  }
  static constexpr su::InstallRules rules{.mode_mask = 022, .root_owned = true};
};

TEST_F(UpdaterInstallAsRoot, RefusesFoldersOthersCanChange) {
  const std::string refusal =
      "the application folder " + app.string() +
      " and the folder above it must belong to root and be writable by nobody else";
  // Each change breaks one condition of an otherwise acceptable installation. undo restores it, so
  // that the next case again has a single thing wrong.
  struct Change {
    const char* name;
    std::function<void()> make, undo;
  };
  std::vector<Change> changes = {
      {"folder_group_writable", [&] { fs::permissions(app, fs::perms(0775)); },
       [&] { fs::permissions(app, fs::perms(0755)); }},
      {"parent_writable_by_others", [&] { fs::permissions(dir.path(), fs::perms(0757)); },
       [&] { fs::permissions(dir.path(), fs::perms(0755)); }},
      {"folder_of_another_user", [&] { ASSERT_EQ(chown(app.c_str(), 65534, 65534), 0); },
       [&] { ASSERT_EQ(chown(app.c_str(), 0, 0), 0); }},
      {"parent_of_another_user", [&] { ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0); },
       [&] { ASSERT_EQ(chown(dir.path().c_str(), 0, 0), 0); }},
  };
  for (const auto& change : changes) {
    change.make();
    auto result = install(new_release, {}, rules);
    // Undone before the assertions, since a failed ASSERT returns at once and would leave the
    // folders changed.
    change.undo();
    ASSERT_FALSE(result.has_value()) << change.name;
    EXPECT_EQ(result.error(), refusal) << change.name;
    EXPECT_EQ(snapshot(app), old_tree) << change.name;
  }
  // A symbolic link in the application folder's place is not the folder.
  fs::rename(app, dir / "real");
  // The folder behind the link belongs to root and has the right mode, so the link itself is what
  // is refused. Afterwards the link must still be there, neither followed nor replaced.
  fs::create_directory_symlink(dir / "real", app);
  EXPECT_FALSE(install(new_release, {}, rules).has_value());
  EXPECT_TRUE(fs::is_symlink(app));
  fs::remove(app);
  fs::rename(dir / "real", app);
  // The same folder back under its real name installs, which also shows that every change above
  // was properly undone.
  EXPECT_TRUE(install(new_release, {}, rules).has_value());
}

TEST_F(UpdaterInstallAsRoot, ModesAreMaskedAndLeftoversOfOthersStay) {
  // Leftovers named like a staging folder: one of this user (removed), one of another user and
  // a link to a folder outside (both left alone, and nothing behind the link is touched).
  fs::create_directories(dir / ".Vornix Hub.update-mine/x");
  fs::create_directories(dir / ".Vornix Hub.update-theirs/x");
  // Changes the owner of the top folder alone, which is enough for it to count as another user's.
  ASSERT_EQ(chown((dir / ".Vornix Hub.update-theirs").c_str(), 65534, 65534), 0);
  updater_test::write_text(dir / "outside/keep", "keep");
  fs::create_directory_symlink(dir / "outside", dir / ".Vornix Hub.update-link");

  std::vector<Entry> entries = new_release;
  // The mask clears the write bits of group and others: 0777 becomes 0755 and 0666 becomes 0644.
  // For 01777 the mask alone would give 01755, so the expected 0755 also requires the sticky bit
  // to be dropped.
  entries.push_back({Entry::dir, "open", "", 0777});
  entries.push_back({Entry::file, "open/shared.txt", "x", 0666});
  entries.push_back({Entry::file, "open/sticky", "x", 01777});
  auto result = install(entries, {}, rules);
  ASSERT_TRUE(result.has_value()) << result.error();
  Snapshot tree = snapshot(app);
  EXPECT_EQ(tree["open"], "d 493");               // 0755
  EXPECT_EQ(tree["open/shared.txt"], "f x 420");  // 0644
  EXPECT_EQ(tree["open/sticky"], "f x 493");      // 0755
  EXPECT_EQ(tree["lib/libhub.so.2"], "f library 493");
  EXPECT_FALSE(fs::exists(dir / ".Vornix Hub.update-mine"));
  // The inner folder is checked as well, so a cleanup that emptied the other user's folder without
  // removing it would be noticed.
  EXPECT_TRUE(fs::exists(dir / ".Vornix Hub.update-theirs/x"));
  EXPECT_TRUE(fs::is_symlink(dir / ".Vornix Hub.update-link"));
  EXPECT_EQ(updater_test::read_text(dir / "outside/keep"), "keep");
}

}  // namespace
