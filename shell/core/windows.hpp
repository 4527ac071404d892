// The window module's state (shell core only): the windows shell core made, the event handlers
// attached to each, when each one's web content ended and whether it hangs. Any thread (one lock).
#pragma once

#include <chrono>
#include <cstdint>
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

  // The web content of `label` ended at `now`: whether its page is loaded again. A page that
  // ends its web process at once would otherwise reload for ever, so each window gets at most
  // three reloads within a minute.
  bool may_reload(std::string_view label, Clock::time_point now);
  // A navigation the program asked for: the window's earlier ends no longer count.
  void forget_ends(std::string_view label);

  // The web content of `label` stopped answering: the token of the hang check to make later.
  std::uint64_t unresponsive(std::string_view label);
  // It answers again, or it ended: no hang check made before stands, nor the probe out.
  void responsive(std::string_view label);
  // Whether hang check `token` of `label` stands (no answer since it was taken); it is used up.
  bool take_hang(std::string_view label, std::uint64_t token);

  // The probes of each window's web content (AppState::probe_web_content).
  enum class ProbeStep : std::uint8_t { send, judge, wait };
  // What the next round does for `label`: send a probe (none is out), judge the one out (it was
  // not answered since the last round) or wait for the answer of one already judged.
  ProbeStep probe_step(std::string_view label);
  // A probe was sent to `label`: its token.
  std::uint64_t probe_sent(std::string_view label);
  // Probe `token` of `label` was answered (or could not be sent): whether it had been judged
  // unanswered. An older probe's answer changes nothing.
  bool probe_answered(std::string_view label, std::uint64_t token);

private:
  mutable std::mutex mutex_;
  std::vector<std::string> labels_;
  Handlers handlers_;
  struct WebContent {
    std::vector<Clock::time_point> ends;  // within the last minute
    std::uint64_t hang = 0;               // the standing hang check's token; 0 for none
    std::uint64_t probe = 0;              // the probe out, unanswered; 0 for none
    bool probe_judged = false;            // it was out for a whole round
  };
  std::map<std::string, WebContent, std::less<>> content_;
  std::uint64_t next_hang_ = 0;
  std::uint64_t next_probe_ = 0;
};

}  // namespace shell::detail
