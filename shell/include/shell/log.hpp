// The shell's own diagnostic lines, routed to whatever sink the program installs (the logging
// dispatcher). Without a sink, Warn and Error lines go to stderr and the rest is dropped.
//
// Threads: log() and set_log_sink() may be called from any thread; the sink is called on the
// logging thread and must be thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace shell {

enum class LogLevel : std::uint8_t { trace, debug, info, warn, error };

using LogSink = std::function<void(LogLevel, std::string_view target, std::string_view message)>;

void set_log_sink(LogSink sink);
void log(LogLevel level, std::string_view target, std::string_view message);

}  // namespace shell
