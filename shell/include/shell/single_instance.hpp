// One running instance per user, found through a Unix socket in a folder only the user can
// enter. A later launch connects, hands over its arguments and working directory, and ends; the
// running instance's callback receives them.
//
// Threads: acquire() may be called from any thread. The callback runs on the listener's own
// thread, one handover at a time; it must not throw. The Listener owns that thread and the socket
// file; destroying it stops the thread and removes the file.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <shell/builder.hpp>

namespace shell::single_instance {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
  // The launcher's activation token of the later launch (see Backend::launch_activation_token),
  // empty for none.
  std::string activation_token;
  friend bool operator==(const Handover&, const Handover&) = default;
};

using Callback = std::function<void(Handover)>;

// Bounds of one handover on the wire; a peer that exceeds them is dropped.
inline constexpr std::size_t max_message_bytes = 256 * 1024;
inline constexpr std::size_t max_args = 4096;
inline constexpr std::size_t max_activation_token_bytes = 1024;

// The socket's path: "<folder>/<app_id>_si.sock" in the user's private runtime folder
// (shell::platform::runtime_folder: $XDG_RUNTIME_DIR on Linux, the per-user $TMPDIR on macOS,
// else a private /tmp/<app_id>-<uid>).
std::expected<std::filesystem::path, std::string> socket_path(std::string_view app_id);

// Wire form of a handover: u32 count, then per string (cwd first, then each argument) a u32
// length and the bytes, then, only when there is one, the activation token as one more u32
// length and its bytes; all integers little-endian. decode refuses anything malformed or out of
// bounds.
std::string encode(const Handover& handover);
std::expected<Handover, std::string> decode(std::string_view bytes);

class Listener;

// This process is the instance: it listens for later launches.
struct Primary {
  std::unique_ptr<Listener> listener;
};
// Another instance of this user took the handover: this process should end with status 0.
struct Secondary {};
// Neither: handing over failed for another reason; start normally without listening.
struct Standalone {
  std::string reason;
};

using Outcome = std::variant<Primary, Secondary, Standalone>;

// Tries to hand `self` to a running instance at `path`. When nothing listens there (no file, or
// the connection is refused), removes any stale socket and listens, calling `callback` for each
// later launch of the same user.
Outcome acquire(const std::filesystem::path& path, const Handover& self, Callback callback);

// The single-instance service (plug-in "single-instance"). Its init looks for a running
// instance at socket_path(Context::identifier):
// - one answers: `args`, the working directory and the backend's launch activation token are
//   handed over and the init ends the process with status 0, before any window exists;
// - none listens: this process listens; each later launch's activation token goes to the
//   backend (Backend::set_activation_token, one that is not printable UTF-8 counts as none), its
//   arguments are announced as deep links (DeepLinks::announce keeps only configured schemes)
//   when the deep-link service is registered, then `callback` runs on the main thread with the
//   handover;
// - anything else: a warning through shell::log, and the application starts without listening.
// The socket is removed when the application ends.
Plugin service(std::vector<std::string> args, Callback callback);

class Listener {
public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  const std::filesystem::path& path() const noexcept;

  struct State;

private:
  friend Outcome acquire(const std::filesystem::path&, const Handover&, Callback);
  explicit Listener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace shell::single_instance
