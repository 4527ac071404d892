#include <optional>
#include <stdexcept>
#include <string>

#include <shell/acl.hpp>
#include <url/url.hpp>
#include <vornix/build_settings.hpp>

#include "output.hpp"
#include "program/context.hpp"
#include "subcommands.hpp"

namespace inspect {

// One call checked against the built-in grant table, as the shell's permission gate checks it:
// the window and its web view share LABEL (default "main"); URL is the page's committed address.
Status run_acl(std::span<const std::string_view> args, Streams io) {
  if (args.size() != 2 && args.size() != 3) return Status::usage;
  const std::string_view command = args[0];
  const std::string_view page = args[1];
  const std::string_view label = args.size() == 3 ? args[2] : std::string_view("main");

  const auto context = program::build_context();
  if (!context) throw std::runtime_error("the built-in context failed: " + context.error());

  const std::optional<url::Url> parsed = url::Url::parse(page);
  const shell::acl::Call call{command, label, label, parsed ? &*parsed : nullptr};
  const auto result = shell::acl::check(context->security.grant_table, call, build::asset_origin);
  write_line(io.out, {{"command", text(command)},
                      {"url", text(page)},
                      {"label", text(label)},
                      {"allowed", result.has_value()},
                      {"message", result ? nlohmann::json(nullptr) : text(result.error())}});
  return Status::ok;
}

}  // namespace inspect
