// The limit on browser launches that no person asked for: a frame or a page script that hands
// link after link to the default browser opens one tab per interval, not one per navigation. A
// person's clicks are never limited.
//
// Threads: any thread; the state is behind a lock. Time is a parameter of every decision.
// Ownership: the navigation guard owns one limit for the application's life.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace program {

inline constexpr std::chrono::seconds launch_interval{10};

class LaunchLimit {
public:
  using Clock = std::chrono::steady_clock;

  explicit LaunchLimit(Clock::duration interval = launch_interval) : interval_(interval) {}

  struct Decision {
    bool launch = false;
    // Set on the first launch dropped in an interval: when that interval ends, and with it the
    // count of what it dropped (take_dropped()).
    std::optional<Clock::time_point> report_at;
  };

  // Whether a launch at `now` goes ahead. A person's always does, and counts for nothing. Of the
  // others, one goes ahead and opens an interval; the others within it are dropped and counted.
  Decision admit(Clock::time_point now, bool user_gesture);

  // The launches dropped since the last call; zero afterwards.
  std::uint64_t take_dropped();

private:
  const Clock::duration interval_;
  std::mutex mutex_;
  std::optional<Clock::time_point> opened_;  // the launch that opened the current interval
  std::uint64_t dropped_ = 0;
};

}  // namespace program
