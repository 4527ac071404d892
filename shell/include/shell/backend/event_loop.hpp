// The one service every backend has: the windowing runtime and its event loop.
//
// Threads: every member is called on the main thread, except post(), is_main_thread() and the
// ones marked "any thread".
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace shell {

class BackendHost;

class EventLoop {
public:
  virtual ~EventLoop() = default;

  // Brings up the windowing runtime on the calling thread, which becomes the main thread.
  virtual std::expected<void, std::string> init(BackendHost& host) = 0;
  virtual bool is_main_thread() const noexcept = 0;
  // Any thread. Queues `fn` for the main thread; false when the loop is gone.
  virtual bool post(std::function<void()> fn) noexcept = 0;
  // Runs `fn` on the main thread once the loop is running, then runs the loop until quit().
  virtual void run_loop(std::function<void()> on_ready) = 0;
  virtual void quit() = 0;
  // Destroys what the services made (trays, windows) after the loop has ended.
  virtual void shutdown() = 0;
  // Any thread, after init: whether the desktop's services for tray icons, the launcher badge
  // and notifications can be reached at all (Linux: whether there is a session bus). Without
  // them those requests fail and the notification permission is "denied"; windows work.
  virtual bool desktop_services_available() const noexcept { return true; }
};

}  // namespace shell
