#include <optional>

#include <url/url.hpp>

#include "output.hpp"
#include "rules/deep_link_classify.hpp"
#include "subcommands.hpp"

namespace inspect {

// Per deep link: its kind and the hub URL the shell would navigate the main window to.
Status run_link(std::span<const std::string_view> args, Streams io) {
  if (args.empty()) return Status::usage;
  for (std::string_view arg : args) {
    const std::optional<url::Url> parsed = url::Url::parse(arg);
    const std::optional<rules::DeepLink> link =
        parsed ? rules::classify_deep_link(*parsed) : std::nullopt;
    nlohmann::json line = {{"url", text(arg)}};
    line["kind"] = link ? text(rules::to_string(link->kind)) : nlohmann::json(nullptr);
    line["target"] = link ? text(link->target.href()) : nlohmann::json(nullptr);
    write_line(io.out, line);
  }
  return Status::ok;
}

}  // namespace inspect
