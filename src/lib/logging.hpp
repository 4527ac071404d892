// The program's logging: the logging service's settings and the one way the program writes its
// event lines.
//
// Threads: any thread may log. The service value is registered once by run().
#pragma once

#include <string_view>

#include <shell/builder.hpp>

namespace hub {

// The target of every record the program writes, and the prefix the file admits.
inline constexpr std::string_view log_target = "zel_hub_desktop";

// The logging service: one file "desktop.log" in the per-user log folder of the application
// identifier, level Info, records of log_target only, at most 1,000,000 bytes, one file kept.
shell::Plugin logging_service();

// Write one event line ("event=<name>", optionally one " key=value" field) with log_target.
// Before the logging service has started, the line is dropped.
void log_info(std::string_view line) noexcept;
void log_warn(std::string_view line) noexcept;
void log_error(std::string_view line) noexcept;

}  // namespace hub
