/*
 * Checks each given text against the rule named by the first argument and writes one verdict line
 * per text.
 */
#include "output.hpp"
#include "rules/activity.hpp"
#include "subcommands.hpp"

namespace inspect {

// validate atom|safe-target TEXT...: one {"text","valid"} per text.
Status run_validate(std::span<const std::string_view> args, Streams io) {
  // Needs a rule name and at least one text.
  if (args.size() < 2) return Status::usage;
  bool (*validator)(std::string_view) noexcept = nullptr;
  if (args.front() == "atom") {
    validator = rules::atom;
  } else if (args.front() == "safe-target") {
    validator = rules::safe_target;
  } else {
    return Status::usage;
  }
  for (std::string_view arg : args.subspan(1)) {
    // An invalid text is a reported result, so the status stays ok.
    write_line(io.out, {{"text", text(arg)}, {"valid", validator(arg)}});
  }
  return Status::ok;
}

}  // namespace inspect
