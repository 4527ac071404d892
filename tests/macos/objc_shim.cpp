// What the macOS glue imports and GCC's Objective-C runtime lacks, for the glue's tests on Linux:
// an objc_msgSend trampoline over objc_msg_lookup, libdispatch's main queue (drained by the
// test), the UserNotifications constant, and the libSystem calls of the glue and of the
// platform's macOS source.
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "fakes.hpp"

// objc_msgSend for x86-64 System V: keeps every argument register, asks the runtime for the
// receiver's implementation, and jumps to it, so the implementation sees the arguments (and any
// on the stack) exactly as the caller passed them. GCC's runtime answers nil receivers with a
// method that returns 0.
asm(R"(
    .text
    .globl objc_msgSend
    .type objc_msgSend, @function
objc_msgSend:
    pushq %rbp
    movq %rsp, %rbp
    subq $0xb0, %rsp
    movq %rdi, 0x00(%rsp)
    movq %rsi, 0x08(%rsp)
    movq %rdx, 0x10(%rsp)
    movq %rcx, 0x18(%rsp)
    movq %r8, 0x20(%rsp)
    movq %r9, 0x28(%rsp)
    movdqu %xmm0, 0x30(%rsp)
    movdqu %xmm1, 0x40(%rsp)
    movdqu %xmm2, 0x50(%rsp)
    movdqu %xmm3, 0x60(%rsp)
    movdqu %xmm4, 0x70(%rsp)
    movdqu %xmm5, 0x80(%rsp)
    movdqu %xmm6, 0x90(%rsp)
    movdqu %xmm7, 0xa0(%rsp)
    call objc_msg_lookup@PLT
    movq %rax, %r11
    movq 0x00(%rsp), %rdi
    movq 0x08(%rsp), %rsi
    movq 0x10(%rsp), %rdx
    movq 0x18(%rsp), %rcx
    movq 0x20(%rsp), %r8
    movq 0x28(%rsp), %r9
    movdqu 0x30(%rsp), %xmm0
    movdqu 0x40(%rsp), %xmm1
    movdqu 0x50(%rsp), %xmm2
    movdqu 0x60(%rsp), %xmm3
    movdqu 0x70(%rsp), %xmm4
    movdqu 0x80(%rsp), %xmm5
    movdqu 0x90(%rsp), %xmm6
    movdqu 0xa0(%rsp), %xmm7
    movq %rbp, %rsp
    popq %rbp
    jmp *%r11
    .size objc_msgSend, .-objc_msgSend
)");

namespace {

struct MainQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<void*, void (*)(void*)>> work;
  bool stop = false;
};

MainQueue& main_queue() {
  static MainQueue queue;
  return queue;
}

}  // namespace

extern "C" {

struct dispatch_queue_s {
  int unused;
};
dispatch_queue_s _dispatch_main_q{};

void dispatch_async_f(dispatch_queue_s* queue, void* context, void (*work)(void*)) {
  if (queue != &_dispatch_main_q) return;
  auto& q = main_queue();
  std::lock_guard guard(q.mutex);
  q.work.emplace_back(context, work);
  q.changed.notify_all();
}

void* UNNotificationDefaultActionIdentifier = nullptr;

// libSystem's calls, in terms of their Linux counterparts.
int getpeereid(int socket, unsigned int* uid, unsigned int* gid) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return -1;
  *uid = credentials.uid;
  *gid = credentials.gid;
  return 0;
}

int renamex_np(const char* from, const char* to, unsigned int flags) {
  if (flags != 0x2) return -1;  // only RENAME_SWAP is used
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE);
}

// RENAME_SWAP (0x2) and RENAME_EXCL (0x4), the flags the platform's installer uses.
int renameatx_np(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  unsigned int linux_flags = 0;
  if (flags == 0x2) {
    linux_flags = RENAME_EXCHANGE;
  } else if (flags == 0x4) {
    linux_flags = RENAME_NOREPLACE;
  } else {
    errno = EINVAL;
    return -1;
  }
  return renameat2(from_dir, from, to_dir, to, linux_flags);
}

// The path the program was started from; the kernel's answer stands in for dyld's.
int _NSGetExecutablePath(char* buffer, std::uint32_t* size) {
  const ssize_t n = readlink("/proc/self/exe", buffer, *size);
  if (n < 0 || static_cast<std::uint32_t>(n) >= *size) return -1;
  buffer[n] = '\0';
  return 0;
}

}  // extern "C"

namespace fake {

std::size_t drain_main_queue() {
  std::size_t ran = 0;
  for (;;) {
    std::pair<void*, void (*)(void*)> next;
    {
      auto& q = main_queue();
      std::lock_guard guard(q.mutex);
      if (q.work.empty()) return ran;
      next = q.work.front();
      q.work.pop_front();
    }
    next.second(next.first);
    ++ran;
  }
}

void run_main_loop() {
  for (;;) {
    drain_main_queue();
    auto& q = main_queue();
    std::unique_lock lock(q.mutex);
    q.changed.wait(lock, [&] { return q.stop || !q.work.empty(); });
    if (q.stop) {
      q.stop = false;
      return;
    }
  }
}

void stop_main_loop() {
  auto& q = main_queue();
  std::lock_guard guard(q.mutex);
  q.stop = true;
  q.changed.notify_all();
}

void set_default_action_identifier(Obj identifier) {
  UNNotificationDefaultActionIdentifier = identifier;
}

}  // namespace fake

#if defined(__SANITIZE_ADDRESS__)
// GCC's Objective-C runtime keeps a few allocations of its own start-up for the whole process;
// they are the runtime's, not the glue's. Nothing of the blocks runtime is listed, so a block or
// capture the glue fails to release still shows.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libobjc.so\n";
}
#endif
