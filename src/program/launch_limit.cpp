/*
 * Decides under one lock which unrequested launches go ahead, and counts the rest until
 * take_dropped() collects them.
 */
#include "program/launch_limit.hpp"

namespace program {

LaunchLimit::Decision LaunchLimit::admit(Clock::time_point now, bool user_gesture) {
  if (user_gesture) return {true, std::nullopt};
  std::lock_guard lock(mutex_);
  // Only an admitted launch moves opened_, so a steady stream of drops cannot prolong the
  // interval.
  if (!opened_ || now - *opened_ >= interval_) {
    opened_ = now;
    return {true, std::nullopt};
  }
  Decision dropped{false, std::nullopt};
  // With a 10 s interval opened at 100 s, the first drop at 103 s reports at 110 s.
  if (dropped_++ == 0) dropped.report_at = *opened_ + interval_;
  return dropped;
}

std::uint64_t LaunchLimit::take_dropped() {
  std::lock_guard lock(mutex_);
  const std::uint64_t dropped = dropped_;
  dropped_ = 0;
  return dropped;
}

}  // namespace program
