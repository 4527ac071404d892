// zel-hub-update-helper: installs an update package read from standard input. Run through
// pkexec when the application folder is not writable by the user, so it trusts nothing but
// the built-in update key: the package is copied into a private file and verified here.
//
//   zel-hub-update-helper install --app-dir DIR --executable NAME --signature BASE64
//
// Builds with test hooks also take --pubkey BASE64. Exit status 0 on success; otherwise 1,
// with the reason as the last line on standard error.
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include <vornix/build_settings.hpp>

#include "shell/updater/updater.hpp"

int main(int argc, char** argv) {
  auto fail = [](std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    return 1;
  };
  if (argc < 2 || std::string_view(argv[1]) != "install") return fail("usage: zel-hub-update-helper install ...");
  std::map<std::string, std::string> options;
  for (int i = 2; i < argc; i += 2) {
    std::string name = argv[i];
    bool known = name == "--app-dir" || name == "--executable" || name == "--signature" ||
                 (build::test_hooks && name == "--pubkey");
    if (!known || i + 1 >= argc) return fail("unknown or incomplete option " + name);
    options[name] = argv[i + 1];
  }
  for (const char* required : {"--app-dir", "--executable", "--signature"})
    if (!options.contains(required)) return fail(std::string("missing option ") + required);
  std::string pubkey = options.contains("--pubkey") ? options["--pubkey"] : std::string(build::update_pubkey);

  shell::updater::InstallTarget target{options["--app-dir"], options["--executable"]};
  auto installed = shell::updater::install_from_stream(STDIN_FILENO, pubkey, options["--signature"], target);
  if (!installed) return fail(installed.error());
  return 0;
}
