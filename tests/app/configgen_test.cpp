// The configuration generator refuses inconsistent input with a clear message and writes nothing.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

// A copy of the real inputs (configuration, offline page, icons) that a case then breaks.
struct Tree {
  TempDir dir;
  Tree() {
    // VORNIX_SOURCE_DIR is a macro the build has to define as the root of the source tree.
    // Breakages touch only the copies made here, so cases cannot disturb each other or the
    // checkout.
    const fs::path source = VORNIX_SOURCE_DIR;
    for (const char* part : {"configuration", "offline", "icons"}) {
      fs::copy(source / part, dir.path() / part, fs::copy_options::recursive);
    }
  }
  fs::path operator/(const std::string& relative) const { return dir.path() / relative; }
};

// Replaces only the first occurrence, so `from` must be specific enough to hit the intended place.
// The whole file is read into memory before it is reopened with truncation. A missing `from` fails
// the test instead of leaving the input intact, which would make the generator succeed for the
// wrong reason. The return type must stay void, because ASSERT_NE returns from the function
// without a value.
void replace_in(const fs::path& file, const std::string& from, const std::string& to) {
  std::ifstream in(file);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  std::ofstream(file, std::ios::trunc) << text;
}

struct GeneratorRun {
  int status;
  std::string output;
};

GeneratorRun generate(const Tree& tree, const std::string& version = "0.1.7") {
  // The output goes inside the temporary tree, at the path where the tests later look for it or
  // check that it is absent.
  const fs::path out = tree / "out.cpp";
  std::string command =
      std::string(VORNIX_CONFIGGEN) + " --root " + tree.dir.path().string() + " --config " +
      (tree / "configuration/app.json").string() + " --capabilities " +
      (tree / "configuration/capabilities").string() + " --permissions " +
      (tree / "configuration/permissions/desktop.json").string() + " --catalogue " +
      (tree / "configuration/permissions/platform.json").string() + " --project-version " +
      version + " --out " + out.string();
  // These pairs supply the values for the ${name} placeholders in the configuration. They are
  // fixed test values, so the expected output does not depend on how the build itself was
  // configured.
  for (const char* setting :
       {"identifier=app.test", "hub_host=hub.example", "service_domain=example",
        "hub_origin=https://hub.example", "desktop_entry_url=https://hub.example/desktop",
        "update_endpoint=https://hub.example/u", "update_pubkey=KEY"}) {
    command += std::string(" --set ") + setting;
  }
  // popen captures standard output only; merging standard error into it lets the tests search the
  // error text too.
  command += " 2>&1";
  // A status of -1 stands for a run that gave no exit code, either because popen failed or because
  // the process was ended by a signal.
  GeneratorRun run{-1, ""};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  std::array<char, 512> chunk;
  // Reads until fread returns 0 at the end of the output. Draining the pipe before pclose matters,
  // because a child blocked on a full pipe would never exit and pclose waits for it.
  while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe))
    run.output.append(chunk.data(), n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The control for the refusal cases: the unbroken tree must be accepted, otherwise each refusal
// below could have an unrelated cause.
TEST(ConfigGen, GeneratesFromTheRealInputs) {
  Tree tree;
  const GeneratorRun run = generate(tree);
  ASSERT_EQ(run.status, 0) << run.output;
  std::ifstream in(tree / "out.cpp");
  std::stringstream text;
  text << in.rdbuf();
  // The first string shows that a --set value reached the output, the second that a plug-in
  // permission was expanded to its command key.
  EXPECT_NE(text.str().find("\"https://hub.example/desktop\""), std::string::npos);
  EXPECT_NE(text.str().find("\"plugin:updater|check\""), std::string::npos);
}

struct BrokenCase {
  const char* name;
  std::function<void(const Tree&)> breakage;
  const char* message;  // part of the error line
  // Matches the version in the copied app.json, so only the cases about versions need to give
  // their own.
  const char* version = "0.1.7";
  // Without this, GoogleTest would print the parameter as raw bytes in its messages.
  friend void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }
};

class ConfigGenRefuses : public testing::TestWithParam<BrokenCase> {};

TEST_P(ConfigGenRefuses, InconsistentInput) {
  Tree tree;
  GetParam().breakage(tree);
  const GeneratorRun run = generate(tree, GetParam().version);
  EXPECT_NE(run.status, 0);
  // A non-zero status alone would also accept a crash or a command the shell could not start; the
  // prefix proves that the generator itself reported the problem.
  EXPECT_NE(run.output.find("vornix_configgen: error: "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(GetParam().message), std::string::npos) << run.output;
  EXPECT_FALSE(fs::exists(tree / "out.cpp"));
}

// The last argument turns each case's name into part of the test name, so names must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ConfigGenRefuses,
    testing::Values(
        BrokenCase{"OfflinePageMissing", [](const Tree& t) { fs::remove_all(t / "offline"); },
                   "the embedded pages are missing"},
        BrokenCase{"NoIndexDocument", [](const Tree& t) { fs::remove(t / "offline/index.html"); },
                   "has no index.html"},
        BrokenCase{"IconMissing", [](const Tree& t) { fs::remove(t / "icons/32x32.png"); },
                   "32x32.png"},
        BrokenCase{"IconNotAPng",
                   [](const Tree& t) {
                     // The file still exists but now holds just six bytes without a PNG signature,
                     // so this exercises the content check and not the missing-file case above.
                     std::ofstream(t / "icons/32x32.png", std::ios::trunc) << "GIF89a";
                   },
                   "32x32.png"},
        BrokenCase{"UnknownPlaceholder",
                   [](const Tree& t) {
                     replace_in(t / "configuration/app.json", "${hub_origin}/", "${hub_orgin}/");
                   },
                   "unknown placeholder ${hub_orgin}"},
        BrokenCase{"VersionDiffersFromProject", [](const Tree&) {},
                   "differs from the project version", "0.1.8"},
        // The built-in version is a plain release: no pre-release, no build metadata.
        BrokenCase{"PreReleaseVersion",
                   [](const Tree& t) {
                     // The file and the --project-version argument are changed to the same text.
                     // The comparison between them therefore agrees, and only the format rule can
                     // refuse the input.
                     replace_in(t / "configuration/app.json", "\"0.1.7\"", "\"0.1.7-rc.1\"");
                   },
                   "version \"0.1.7-rc.1\" is not a semantic version X.Y.Z", "0.1.7-rc.1"},
        BrokenCase{"VersionWithLeadingZero",
                   [](const Tree& t) {
                     replace_in(t / "configuration/app.json", "\"0.1.7\"", "\"0.01.7\"");
                   },
                   "is not a semantic version X.Y.Z", "0.01.7"},
        BrokenCase{"UnknownPermission",
                   [](const Tree& t) {
                     // The new name keeps the form of a real permission but is in neither
                     // permission list, so the lookup has to fail.
                     replace_in(t / "configuration/capabilities/main.json", "process:allow-restart",
                                "process:allow-exit");
                   },
                   "unknown permission process:allow-exit"},
        BrokenCase{
            "CapabilityFileMissing",
            [](const Tree& t) { fs::remove(t / "configuration/capabilities/desktop-state.json"); },
            "desktop-state.json"},
        BrokenCase{"BothLocalAndRemote",
                   [](const Tree& t) {
                     // The file already has a remote section, so adding the local flag makes the
                     // capability claim both contexts.
                     replace_in(t / "configuration/capabilities/main.json", "\"webviews\": [],",
                                "\"webviews\": [], \"local\": true,");
                   },
                   "exactly one of"},
        BrokenCase{"PatternWithPath",
                   [](const Tree& t) {
                     replace_in(t / "configuration/capabilities/main.json",
                                "\"https://${service_domain}\"", "\"https://${service_domain}/x\"");
                   },
                   "must name a host only"},
        BrokenCase{"NotJson",
                   [](const Tree& t) { replace_in(t / "configuration/app.json", "{", "{,"); },
                   "not valid JSON"}),
    [](const testing::TestParamInfo<BrokenCase>& info) { return info.param.name; });

}  // namespace
