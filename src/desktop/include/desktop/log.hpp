// The one way the program and its features write their event lines.
//
// Threads: any thread may log. Before the logging service has started, a line is dropped.
#pragma once

#include <string_view>

namespace desktop {

// The target of every record the program writes, and the prefix the log file admits.
inline constexpr std::string_view log_target = "zel_hub_desktop";

// Write one event line ("event=<name>", optionally one " key=value" field) with log_target.
void log_info(std::string_view line) noexcept;
void log_warn(std::string_view line) noexcept;
void log_error(std::string_view line) noexcept;

}  // namespace desktop
