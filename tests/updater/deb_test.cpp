// Installing a .deb update: the control fields and the program inside decide whether dpkg is
// ever asked. dpkg-deb is the real one; dpkg is a stand-in that records what it was given (the
// end-to-end test installs with the real dpkg, as root).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "shell/updater/deb.hpp"
#include "support.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace su = shell::updater;

// A file that can't be opened gives an empty string rather than an error, so a test that must tell
// a missing file from an empty one uses fs::exists instead.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The result of parse is dereferenced unchecked, so the text must be a valid version.
su::Version version(std::string_view text) {
  return *su::Version::parse(text);
}

// package() writes the program to this same path relative to its tree, spelled out there by hand,
// so the two must change together.
constexpr const char* program_path = "/opt/vornix-hub/zel-hub-desktop";

class DebInstall : public testing::Test {
protected:
  test_support::TempDir dir{"deb"};

  // A minimal package with these control fields, holding `program` (default: a program marked
  // for this installation) at program_path, or nothing there when it is empty.
  fs::path package(const std::string& name, const std::string& deb_version,
                   const std::string& architecture = "amd64",
                   std::optional<std::string> program = std::nullopt) {
    // The counter keeps trees and packages apart when a test builds several with the same name and
    // version. The first package of a test ends in 1 and its .deb in _1.deb, since the later line
    // reuses the number without raising it.
    fs::path tree = dir / ("tree-" + name + "-" + deb_version + "-" + architecture +
                           std::to_string(++packages_));
    fs::create_directories(tree / "DEBIAN");
    // The stream is a temporary, so the control file is flushed and closed at the end of this
    // statement, before dpkg-deb reads it.
    std::ofstream(tree / "DEBIAN/control")
        << "Package: " << name << "\nVersion: " << deb_version
        << "\nArchitecture: " << architecture << "\nMaintainer: T <t@example.test>\n"
           "Description: test\n";
    // No value means the default program, while an empty string means a package without one; the
    // two must not be merged.
    if (!program) program = updater_test::marked_program("program", "0.1.8", "deb");
    if (!program->empty()) {
      fs::create_directories(tree / "opt/vornix-hub");
      updater_test::write_text(tree / "opt/vornix-hub/zel-hub-desktop", *program);
      fs::permissions(tree / "opt/vornix-hub/zel-hub-desktop", fs::perms(0755));
    }
    fs::path deb = dir / (name + "_" + deb_version + "_" + std::to_string(packages_) + ".deb");
    // --root-owner-group records root as the owner of the files without the test running as root.
    // The output is discarded, so a failed build shows up as a non-zero status in the check below.
    std::string command = "dpkg-deb --root-owner-group --build '" + tree.string() + "' '" +
                          deb.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return deb;
  }
  int packages_ = 0;

  // A stand-in dpkg that records its arguments, its environment and the package it was handed,
  // then exits with `status` after printing `last_words`.
  fs::path fake_dpkg(int status = 0, const std::string& last_words = "") {
    // The script has a fixed name, so a later call replaces the earlier one. It copies its second
    // argument, the package path after --install, because the installer's private copy is gone by
    // the time the test looks. 'Unpacking' goes to standard output and last_words to standard
    // error after it, which makes last_words the final line.
    fs::path script = dir / "dpkg";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir / "dpkg.args").string()
                          << "'\nenv > '" << (dir / "dpkg.env").string() << "'\ncp \"$2\" '"
                          << (dir / "dpkg.package").string() << "'\necho 'Unpacking'\necho '"
                          << last_words << "' >&2\nexit " << status << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  su::DebInstall request(std::string_view release) {
    fs::create_directories(dir / "work");
    return {.package_name = "zel-hub-desktop",
            .version = version(release),
            .target = "linux-x86_64-deb",
            .program = program_path,
            .package_kind = updater_test::package_kind(),
            .work_parent = dir / "work",
            .dpkg = fake_dpkg()};
  }

  // The descriptor stays with this helper, which closes it after the installation. The check on it
  // is an EXPECT because an ASSERT can't be used in a function that returns a value.
  std::expected<void, std::string> install(const fs::path& deb, const su::DebInstall& req) {
    int fd = open(deb.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto result = su::install_deb_fd(fd, req);
    close(fd);
    return result;
  }

  // fs::is_empty throws when the folder is missing, so request() must have run first.
  bool work_is_empty() { return fs::is_empty(dir / "work"); }
};

// The control field spells the pre-release with a tilde and the release with a hyphen; the two
// must be recognised as the same version.
TEST_F(DebInstall, TheReleasesPackageIsHandedToDpkgFromAPrivateCopy) {
  auto deb = package("zel-hub-desktop", "0.1.8~beta.1");
  auto done = install(deb, request("0.1.8-beta.1"));
  ASSERT_TRUE(done.has_value()) << done.error();
  std::string args = slurp(dir / "dpkg.args");
  EXPECT_TRUE(
      args.starts_with("--install\n" + (dir / "work").string() + "/.zel-hub-desktop-update-"))
      << args;
  EXPECT_EQ(slurp(dir / "dpkg.package"), slurp(deb));
  EXPECT_TRUE(work_is_empty());
  // dpkg runs with a fixed environment, none of this process's.
  const std::string env = slurp(dir / "dpkg.env");
  EXPECT_NE(env.find("LC_ALL=C\n"), std::string::npos) << env;
  EXPECT_NE(env.find("DEBIAN_FRONTEND=noninteractive\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
}

TEST_F(DebInstall, AMissingProgramIsNamedWithTheReason) {
  auto deb = package("zel-hub-desktop", "0.1.8");
  auto req = request("0.1.8");
  req.dpkg_deb = dir / "no-dpkg-deb";
  auto done = install(deb, req);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(),
            "could not run " + (dir / "no-dpkg-deb").string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(dir / "dpkg.args"));
  EXPECT_TRUE(work_is_empty());
}

TEST_F(DebInstall, AnotherPackageOrVersionOrNoPackageAtAllNeverReachesDpkg) {
  struct Case {
    fs::path deb;
    std::string error;
  };
  fs::path junk = dir / "junk.deb";
  std::ofstream(junk) << "not an archive";
  // The versions must be equal: against release 0.1.8, a package holding 0.1.9 is refused just as
  // 0.1.7 is.
  const Case cases[] = {
      {package("other-app", "0.1.8"), "the update package is other-app, not zel-hub-desktop"},
      {package("zel-hub-desktop", "0.1.9"),
       "the update package holds version 0.1.9, not the release's 0.1.8"},
      {package("zel-hub-desktop", "0.1.7"),
       "the update package holds version 0.1.7, not the release's 0.1.8"},
      {junk, "the update package is not a Debian package"},
  };
  for (const auto& c : cases) {
    auto done = install(c.deb, request("0.1.8"));
    ASSERT_FALSE(done.has_value()) << c.deb;
    EXPECT_EQ(done.error(), c.error);
    // The cases share one folder, so a single run of dpkg would leave this file behind and fail
    // the later cases too.
    EXPECT_FALSE(fs::exists(dir / "dpkg.args")) << c.deb;
    EXPECT_TRUE(work_is_empty());
  }
}

// A signed .deb for another machine, or whose program is of another kind or machine, never
// reaches dpkg.
TEST_F(DebInstall, APackageForAnotherMachineNeverReachesDpkg) {
  struct Case {
    fs::path deb;
    std::string error;
  };
  // Architecture all is refused although dpkg itself would install it on amd64. The third program
  // differs in both its named target and its machine, and the target is what gets reported; the
  // fourth is given no target text and gets as far as the machine check.
  const Case cases[] = {
      {package("zel-hub-desktop", "0.1.8", "arm64"),
       "the update package is for the architecture arm64, not amd64"},
      {package("zel-hub-desktop", "0.1.8", "all"),
       "the update package is for the architecture all, not amd64"},
      {package("zel-hub-desktop", "0.1.8", "amd64",
               updater_test::marked_program("program", "0.1.8", "deb", "linux-aarch64-deb", 183)),
       "the update package is built for linux-aarch64-deb, not linux-x86_64-deb"},
      {package("zel-hub-desktop", "0.1.8", "amd64",
               updater_test::marked_program("program", "0.1.8", "deb", "", 183)),
       "the update package's program is built for aarch64, not x86_64"},
      {package("zel-hub-desktop", "0.1.8", "amd64", updater_test::marked_program("program", "0.1.8")),
       "the update package is built for linux-x86_64, not linux-x86_64-deb"},
      {package("zel-hub-desktop", "0.1.8", "amd64", ""),
       std::string("the update package does not contain ") + program_path},
  };
  for (const auto& c : cases) {
    auto done = install(c.deb, request("0.1.8"));
    ASSERT_FALSE(done.has_value()) << c.deb;
    EXPECT_EQ(done.error(), c.error);
    EXPECT_FALSE(fs::exists(dir / "dpkg.args")) << c.deb;
    EXPECT_TRUE(work_is_empty());
  }
}

TEST_F(DebInstall, DpkgsFailureIsReportedWithItsLastLine) {
  auto deb = package("zel-hub-desktop", "0.1.8");
  auto req = request("0.1.8");
  // This overwrites the succeeding script that request() wrote at the same path.
  req.dpkg = fake_dpkg(1, "dpkg: error processing archive (--install): disk full");
  auto done = install(deb, req);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(
      done.error(),
      "dpkg could not install the update: dpkg: error processing archive (--install): disk full");
  EXPECT_TRUE(work_is_empty());
}

// dpkg sorts a tilde before even the end of a version, so 0.1.8~beta.1 comes before 0.1.8, which a
// hyphen would not achieve. The build part after the plus sign is carried over unchanged.
TEST(DebianVersion, PreReleasesSortBeforeTheirRelease) {
  EXPECT_EQ(su::debian_version(version("0.1.8")), "0.1.8");
  EXPECT_EQ(su::debian_version(version("0.1.8-beta.1")), "0.1.8~beta.1");
  EXPECT_EQ(su::debian_version(version("1.2.3-rc.1+build.5")), "1.2.3~rc.1+build.5");
}

}  // namespace
