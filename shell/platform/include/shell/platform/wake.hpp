// A descriptor that one thread polls and another makes readable to wake it: an eventfd on
// Linux, a pipe on macOS.
#pragma once

#include <expected>
#include <string>

#include "shell/platform/fd.hpp"

namespace shell::platform {

class WakeUp {
public:
  // An error naming the failed call ("eventfd: ...", "pipe: ...") when none can be made.
  static std::expected<WakeUp, std::string> make();

  // The descriptor to poll for input (POLLIN once signalled, and from then on).
  int fd() const noexcept { return read_.get(); }
  // Makes fd() readable. Any thread; never blocks.
  void signal() noexcept;

private:
  WakeUp(Fd read, Fd write) noexcept : read_(std::move(read)), write_(std::move(write)) {}
  Fd read_;
  Fd write_;  // empty where one descriptor serves both ends
};

}  // namespace shell::platform
