/*
 * Gives enum values a fixed text; the results are string literals, so callers need not free or
 * copy them.
 */
#include <shell/error.hpp>
#include <shell/events.hpp>

namespace shell {

const char* to_string(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::not_found: return "not found";
    case ErrorCode::not_main_thread: return "not on the main thread";
    case ErrorCode::loop_gone: return "the event loop has ended";
    case ErrorCode::failed: return "failed";
    case ErrorCode::unsupported: return "unsupported";
    case ErrorCode::invalid_argument: return "invalid argument";
  }
  // Reached only by a value outside the enumerators above, such as one made by a cast.
  return "failed";
}

const char* to_string(PageLoadPhase phase) noexcept {
  // Any value other than started reads as "Finished".
  return phase == PageLoadPhase::started ? "Started" : "Finished";
}

const char* to_string(WebProcessEnd reason) noexcept {
  switch (reason) {
    case WebProcessEnd::crashed: return "crashed";
    case WebProcessEnd::memory: return "memory";
    case WebProcessEnd::hung: return "hung";
  }
  return "crashed";
}

}  // namespace shell
