// The window module's state (shell core only): the windows shell core made, the event handlers
// attached to each, and when each one's web content ended of itself. Any thread (one lock).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <shell/events.hpp>
#include <shell/handles.hpp>

namespace shell::detail {

class WindowRegistry {
public:
  using Clock = std::chrono::steady_clock;
  using Handlers = std::map<std::string, std::vector<WindowEventHandler>, std::less<>>;

  void add(std::string label);
  bool contains(std::string_view label) const;
  std::vector<std::string> labels() const;
  // Forgets every window (the loop has ended); their handlers stay until take_handlers().
  void clear();

  void add_handler(std::string_view label, WindowEventHandler handler);
  // The handlers attached to `label`, to call for `event`. A destroyed window leaves the
  // registry, with its handlers and its record of ended web content.
  std::vector<WindowEventHandler> on_event(std::string_view label, WindowEventKind event);
  // The handlers, taken out to be destroyed outside the lock (they may hold App copies).
  Handlers take_handlers();

  // The web content of `label` ended of itself at `now`: whether its page is loaded again. A
  // page that ends its web process at once would otherwise reload for ever, so each window gets
  // at most three reloads within a minute.
  bool may_reload(std::string_view label, Clock::time_point now);

private:
  mutable std::mutex mutex_;
  std::vector<std::string> labels_;
  Handlers handlers_;
  std::map<std::string, std::vector<Clock::time_point>, std::less<>> ended_;
};

}  // namespace shell::detail
