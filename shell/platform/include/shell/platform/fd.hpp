// An owned file descriptor, reads and writes that finish what a signal interrupted, and the
// text of the last system error.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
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

// Reads and writes that are tried again when a signal interrupts them (EINTR): the one copy of
// those loops. Any thread.
// One read(2), or pread(2) at `offset`: the bytes read, 0 at the end, -1 with errno set.
ssize_t read_some(int fd, void* buffer, std::size_t size) noexcept;
ssize_t pread_some(int fd, void* buffer, std::size_t size, std::int64_t offset) noexcept;
// Writes all `size` bytes with as many write(2) calls as it takes, or pwrite(2) calls from
// `offset`. False when one fails (errno set) or writes nothing.
bool write_all(int fd, const void* data, std::size_t size) noexcept;
bool pwrite_all(int fd, const void* data, std::size_t size, std::int64_t offset) noexcept;

// strerror(errno), read at the call.
std::string errno_text();
// "<what>: " followed by strerror(errno).
std::string errno_text(std::string_view what);

}  // namespace shell::platform
