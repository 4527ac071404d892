// The subcommands of zel-hub-inspect. Each lives in its own source file and is registered with
// one line in the dispatch table of main.cpp.
//
// Single-threaded: a handler runs on the main thread, reads its arguments (and stdin where it
// says so) and writes one JSON object per line to `out`.
#pragma once

#include <iosfwd>
#include <span>
#include <string_view>

namespace inspect {

enum class Status {
  ok,     // exit 0
  usage,  // the arguments are unusable: main prints the usage line and exits 2
};

struct Streams {
  std::istream& in;
  std::ostream& out;
};

using Handler = Status (*)(std::span<const std::string_view> args, Streams io);

struct Subcommand {
  std::string_view name;
  Handler run;
  std::string_view usage;  // the arguments after the subcommand's name
};

Status run_settings(std::span<const std::string_view> args, Streams io);
Status run_url(std::span<const std::string_view> args, Streams io);
Status run_classify(std::span<const std::string_view> args, Streams io);
Status run_link(std::span<const std::string_view> args, Streams io);
Status run_validate(std::span<const std::string_view> args, Streams io);
Status run_acl(std::span<const std::string_view> args, Streams io);
Status run_manifest(std::span<const std::string_view> args, Streams io);
Status run_verify(std::span<const std::string_view> args, Streams io);
Status run_mark_package(std::span<const std::string_view> args, Streams io);

}  // namespace inspect
