/*
 * Answers the settings subcommand with a single JSON object of six build settings, each turned
 * into a JSON string by text().
 */
#include <vornix/build_settings.hpp>

#include "output.hpp"
#include "subcommands.hpp"

namespace inspect {

Status run_settings(std::span<const std::string_view> args, Streams io) {
  if (!args.empty()) return Status::usage;
  // A braced list becomes a JSON object only while every item is a pair starting with a string;
  // otherwise it becomes an array.
  write_line(io.out, {
                         {"hub_host", text(build::hub_host)},
                         {"service_domain", text(build::service_domain)},
                         {"hub_origin", text(build::hub_origin)},
                         {"asset_origin", text(build::asset_origin)},
                         {"offline_page_url", text(build::offline_page_url)},
                         {"identifier", text(build::identifier)},
                     });
  return Status::ok;
}

}  // namespace inspect
