// The program's logging service: its settings, and the event-line writers every part uses.
//
// Threads: the service value is registered once by run().
#pragma once

#include <shell/builder.hpp>

#include "desktop/log.hpp"

namespace program {

// The logging service: one file "desktop.log" in the per-user log folder of the application
// identifier, level Info, records of log_target only, at most 1,000,000 bytes, one file kept.
shell::Plugin logging_service();

}  // namespace program
