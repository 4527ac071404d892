// An owned file descriptor and the text of the last system error.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace shell::platform {

// Owns one descriptor (or none, -1) and closes it when dropped or reset. Move-only.
class Fd {
public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept;

private:
  int fd_ = -1;
};

// strerror(errno), read at the call.
std::string errno_text();
// "<what>: " followed by strerror(errno).
std::string errno_text(std::string_view what);

}  // namespace shell::platform
