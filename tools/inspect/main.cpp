// zel-hub-inspect: parse, classify and resolve URLs exactly as the shell does, one JSON object
// per line. Exit status 0, 2 with a usage line on stderr when the arguments are unusable, or 1
// with the reason on stderr when a subcommand refuses its input.
#include <array>
#include <exception>
#include <iostream>
#include <span>
#include <string_view>
#include <vector>

#include "subcommands.hpp"

namespace {

using inspect::Subcommand;

// Add a subcommand here: its name, its handler and the arguments it takes.
constexpr std::array subcommands = {
    Subcommand{"settings", inspect::run_settings, ""},
    Subcommand{"url", inspect::run_url,
               "  (JSON-lines requests on stdin: parse, set, urlencoded-parse)"},
    Subcommand{"classify", inspect::run_classify, " URL..."},
    Subcommand{"link", inspect::run_link, " URL..."},
    Subcommand{"validate", inspect::run_validate, " atom|safe-target TEXT..."},
    Subcommand{"acl", inspect::run_acl, " COMMAND URL [LABEL]"},
    Subcommand{"manifest", inspect::run_manifest, " FILE [--current VERSION] [--target KEY]"},
    Subcommand{"verify", inspect::run_verify, " FILE --sig SIGFILE --pubkey BASE64"},
    Subcommand{"mark-package", inspect::run_mark_package,
               " EXE --kind app|deb|rpm|appimage|msi|nsis --version VERSION --target TARGET"},
};

constexpr std::string_view program = "zel-hub-inspect";

void print_usage(std::ostream& err) {
  err << "usage:";
  for (const Subcommand& command : subcommands) {
    err << (&command == subcommands.data() ? " " : " | ") << program << ' ' << command.name
        << command.usage;
  }
  err << '\n';
}

void print_usage(std::ostream& err, const Subcommand& command) {
  err << "usage: " << program << ' ' << command.name << command.usage << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : argc), argv + argc);
  if (args.empty()) {
    print_usage(std::cerr);
    return 2;
  }
  if (args.front() == "--help" || args.front() == "-h") {
    print_usage(std::cout);
    return 0;
  }
  for (const Subcommand& command : subcommands) {
    if (command.name != args.front()) continue;
    try {
      const inspect::Status status =
          command.run(std::span(args).subspan(1), inspect::Streams{std::cin, std::cout});
      if (status == inspect::Status::usage) {
        print_usage(std::cerr, command);
        return 2;
      }
      return 0;
    } catch (const std::exception& error) {
      std::cerr << program << ": " << error.what() << '\n';
      return 1;
    }
  }
  print_usage(std::cerr);
  return 2;
}
