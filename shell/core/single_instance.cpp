/*
 * Keeps one running instance per application id by means of a Unix socket. acquire first tries to
 * connect: if an instance answers, this launch sends its arguments, working directory and
 * activation token and becomes Secondary. Otherwise it binds the socket and becomes Primary, with
 * a thread that receives later launches and passes each to a callback. Trouble on the way gives
 * Standalone with a reason, and the application then runs without the mechanism. service ties this
 * to the plugin's init and on_exit.
 */
#include "shell/single_instance.hpp"

#include <shell/handles.hpp>
#include <shell/log.hpp>
#include <shell/services.hpp>

#include <shell/platform/fd.hpp>
#include <shell/platform/folders.hpp>
#include <shell/platform/sockets.hpp>
#include <shell/platform/wake.hpp>
#include <url/utf8.hpp>

#include "app_state.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace shell::single_instance {
namespace {

constexpr int io_timeout_seconds = 3;
constexpr unsigned char ack_byte = 1;

using platform::errno_text;
using platform::Fd;

// Lowest byte first, whatever the machine's order: 300 (0x12c) becomes 2c 01 00 00.
void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Consumes four bytes from the front of `in`, or leaves it untouched and returns false when fewer
// remain.
bool get_u32(std::string_view& in, std::uint32_t& value) {
  if (in.size() < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    // The cast to unsigned char stops sign extension: where char is signed, a byte 0xff would
    // otherwise fill the upper bits of the value.
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  }
  in.remove_prefix(4);
  return true;
}

// Keeps a silent peer from blocking the listener thread or a new launch indefinitely. A receive
// that times out returns -1 with an errno other than EINTR, which read_all reports as failure.
void set_timeouts(int fd) {
  struct timeval tv {};
  tv.tv_sec = io_timeout_seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = platform::send_some(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_all(int fd, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed the connection before `size` bytes had arrived.
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<sockaddr_un> make_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The path must leave room for its terminating zero, which the copy below includes: in a
  // 108-byte sun_path the longest path is 107 bytes.
  if (text.empty() || text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Reads one length-prefixed handover from an accepted connection, never trusting its sizes.
std::expected<Handover, std::string> receive(int fd) {
  char prefix[4];
  if (!read_all(fd, prefix, sizeof prefix)) return std::unexpected("short message");
  std::string_view view(prefix, sizeof prefix);
  std::uint32_t length = 0;
  get_u32(view, length);
  // Checked before the body is allocated, so the peer's number cannot demand more memory than the
  // limit.
  if (length > max_message_bytes) return std::unexpected("message too large");
  std::string body(length, '\0');
  if (length > 0 && !read_all(fd, body.data(), body.size()))
    return std::unexpected("short message");
  return decode(body);
}

}  // namespace

// Layout: a count of strings, then each string with its length in front, the working directory
// first. The count covers the directory and the arguments but not the token, which follows only
// when there is one. For cwd `/x` and the argument `a` the count is 2 and the body takes 4 + (4 +
// 2) + (4 + 1) = 15 bytes.
std::string encode(const Handover& handover) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(handover.args.size() + 1));
  put_u32(out, static_cast<std::uint32_t>(handover.cwd.size()));
  out += handover.cwd;
  for (const std::string& arg : handover.args) {
    put_u32(out, static_cast<std::uint32_t>(arg.size()));
    out += arg;
  }
  if (!handover.activation_token.empty()) {
    put_u32(out, static_cast<std::uint32_t>(handover.activation_token.size()));
    out += handover.activation_token;
  }
  return out;
}

// Reverses encode and checks each length against the bytes that remain before using it. Any
// mismatch fails the whole message.
std::expected<Handover, std::string> decode(std::string_view bytes) {
  if (bytes.size() > max_message_bytes) return std::unexpected("message too large");
  std::uint32_t count = 0;
  if (!get_u32(bytes, count)) return std::unexpected("truncated count");
  if (count == 0) return std::unexpected("no working directory");
  // A count of zero was refused above, so the subtraction cannot wrap.
  if (count - 1 > max_args) return std::unexpected("too many arguments");
  Handover handover;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t length = 0;
    if (!get_u32(bytes, length)) return std::unexpected("truncated length");
    if (length > bytes.size()) return std::unexpected("truncated string");
    std::string value(bytes.substr(0, length));
    bytes.remove_prefix(length);
    if (i == 0) {
      handover.cwd = std::move(value);
    } else {
      handover.args.push_back(std::move(value));
    }
  }
  if (!bytes.empty()) {
    std::uint32_t length = 0;
    // Whatever follows the counted strings must be exactly one token: for `tok` seven bytes
    // remain, a length of 3 and three bytes of text.
    if (!get_u32(bytes, length) || length != bytes.size()) return std::unexpected("trailing bytes");
    if (length == 0 || length > max_activation_token_bytes) {
      return std::unexpected("bad activation token");
    }
    handover.activation_token = std::string(bytes);
  }
  return handover;
}

std::expected<std::filesystem::path, std::string> socket_path(std::string_view app_id) {
  auto folder = platform::runtime_folder(app_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return *folder / (std::string(app_id) + "_si.sock");
}

// What the listener thread works on. It lives on the heap so that its address stays the same when
// ownership moves into the Listener.
struct Listener::State {
  std::filesystem::path path;
  Fd socket;
  std::optional<platform::WakeUp> wake;
  ino_t inode = 0;
  dev_t device = 0;
  Callback callback;
  std::thread thread;

  // Body of the listener thread: serves one connection at a time until the wake-up is signalled.
  // `wake` must be set before the thread starts, since it is dereferenced at once.
  void serve() {
    pollfd fds[2] = {{socket.get(), POLLIN, 0}, {wake->fd(), POLLIN, 0}};
    for (;;) {
      fds[0].revents = fds[1].revents = 0;
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the socket, so shutdown wins over a connection that is already waiting.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      Fd peer = platform::accept_connection(socket.get());
      if (!peer) continue;
      // Checked before anything is read, so launches by other users are dropped.
      if (!platform::peer_is_current_user(peer.get())) continue;
      set_timeouts(peer.get());
      auto handover = receive(peer.get());
      if (!handover) continue;
      // Acknowledged and closed before the callback runs, so the other launch can end without
      // waiting for the callback's work.
      write_all(peer.get(), std::string_view(reinterpret_cast<const char*>(&ack_byte), 1));
      peer.reset();
      if (callback) callback(std::move(*handover));
    }
  }
};

Listener::Listener(std::unique_ptr<State> state) : state_(std::move(state)) {}

Listener::~Listener() {
  // The order matters: the signal ends the poll, the join waits until the thread no longer uses
  // the state, and only then is the socket file removed.
  state_->wake->signal();
  if (state_->thread.joinable()) state_->thread.join();
  struct stat st {};
  // Another instance may have put its own socket at this path meanwhile. Inode and device show
  // whether the file is still the one bound here.
  if (::lstat(state_->path.c_str(), &st) == 0 && st.st_ino == state_->inode &&
      st.st_dev == state_->device) {
    ::unlink(state_->path.c_str());
  }
}

const std::filesystem::path& Listener::path() const noexcept {
  return state_->path;
}

// A successful connect leads to Secondary or Standalone, never to taking over the path, so a live
// instance keeps its socket even if it fails to answer.
Outcome acquire(const std::filesystem::path& path, const Handover& self, Callback callback) {
  const auto address = make_address(path);
  if (!address) return Standalone{"socket path too long"};

  Fd client = platform::local_stream_socket();
  if (!client) return Standalone{errno_text("socket")};
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
    if (!platform::peer_is_current_user(client.get()))
      return Standalone{"instance socket of another user"};
    set_timeouts(client.get());
    const std::string body = encode(self);
    if (body.size() > max_message_bytes) return Standalone{"arguments too large to hand over"};
    std::string message;
    put_u32(message, static_cast<std::uint32_t>(body.size()));
    message += body;
    char ack = 0;
    if (!write_all(client.get(), message) || !read_all(client.get(), &ack, 1) ||
        static_cast<unsigned char>(ack) != ack_byte) {
      return Standalone{"handover not acknowledged"};
    }
    return Secondary{};
  }
  // Only these two errors let this launch take the path: no file there, or a socket file on which
  // nobody listens. errno is read before client.reset(), since closing a descriptor may change it.
  if (errno != ENOENT && errno != ECONNREFUSED) return Standalone{errno_text("connect")};
  client.reset();

  struct stat st {};
  // lstat does not follow symbolic links, so a link at this path counts as something other than a
  // socket and is left alone.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Standalone{path.string() + " exists and is not a socket"};
    if (::unlink(path.c_str()) != 0) return Standalone{errno_text("cannot remove stale socket")};
  }

  auto state = std::make_unique<Listener::State>();
  state->path = path;
  state->callback = std::move(callback);
  state->socket = platform::local_stream_socket();
  if (!state->socket) return Standalone{errno_text("socket")};
  // bind creates the file and fails if one has appeared since the check above. In that case the
  // file is not this launch's, so it is not removed; the later failures do unlink it.
  if (::bind(state->socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) !=
      0) {
    return Standalone{errno_text("bind")};
  }
  if (::lstat(path.c_str(), &st) != 0) return Standalone{errno_text("stat")};
  // Recorded for the destructor, which compares them before it unlinks.
  state->inode = st.st_ino;
  state->device = st.st_dev;
  if (::listen(state->socket.get(), 8) != 0) {
    ::unlink(path.c_str());
    return Standalone{errno_text("listen")};
  }
  auto wake = platform::WakeUp::make();
  if (!wake) {
    ::unlink(path.c_str());
    return Standalone{std::move(wake.error())};
  }
  state->wake = std::move(*wake);
  Listener::State* raw = state.get();
  try {
    // Started last, when the fields that serve reads are set. The raw pointer stays valid because
    // ~Listener joins the thread before the state is destroyed.
    state->thread = std::thread([raw] { raw->serve(); });
  } catch (const std::system_error&) {
    ::unlink(path.c_str());
    return Standalone{"cannot start the listener thread"};
  }
  return Primary{std::unique_ptr<Listener>(new Listener(std::move(state)))};
}

}  // namespace shell::single_instance

namespace shell::single_instance {
namespace {

// A token is text the desktop made and reads back; anything else from a peer is not passed on.
bool usable_token(std::string_view token) {
  if (token.empty() || token.size() > max_activation_token_bytes) return false;
  if (!url::is_valid_utf8(token)) return false;
  return std::ranges::none_of(token, [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and non-ASCII
    // text would be taken for control characters.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace

Plugin service(std::vector<std::string> args, Callback callback) {
  // Shared by init and on_exit; the listener's callback holds the application weakly so the
  // listener (owned here) never keeps the application alive.
  auto holder = std::make_shared<std::unique_ptr<Listener>>();
  Plugin plugin;
  plugin.name = "single-instance";
  plugin.init = [holder, args = std::move(args), callback = std::move(callback)](
                    App& app, const nlohmann::json*) -> std::expected<InitOutcome, std::string> {
    auto path = socket_path(app.context().identifier);
    if (!path) {
      shell::log(LogLevel::warn, "shell::single_instance", path.error());
      return InitOutcome::proceed();
    }
    std::error_code ec;
    const auto* windows = app.internal_state()->services.find<WindowService>();
    // If the working directory cannot be read, `ec` takes the error instead of an exception and
    // cwd is sent empty, which decode accepts.
    Handover self{args, std::filesystem::current_path(ec).string(),
                  windows != nullptr ? windows->launch_activation_token() : std::string()};
    // encode leaves out an empty token, whereas an overlong one would make the receiver refuse the
    // whole message, arguments included.
    if (!usable_token(self.activation_token)) self.activation_token.clear();
    std::weak_ptr<detail::AppState> weak = app.weak();
    // This callback runs on the listener thread, so the work on windows and the caller's callback
    // are queued for the main thread.
    Outcome outcome = acquire(*path, self, [weak, callback](Handover handover) {
      App running(weak.lock());
      if (!running) return;
      // Queued before the links' work, so the focus that follows them presents the window with
      // this launch's token; a launch without one clears an earlier one that went unused.
      std::string token =
          usable_token(handover.activation_token) ? handover.activation_token : std::string();
      (void)running.run_on_main_thread([weak, token = std::move(token)]() mutable {
        if (auto state = weak.lock()) {
          if (auto* windows = state->services.find<WindowService>()) {
            windows->set_activation_token(std::move(token));
          }
        }
      });
      // Must come before the handover is moved into the queued callback below, because it reads
      // the arguments.
      if (auto* links = running.try_state<DeepLinks>()) links->announce(running, handover.args);
      if (callback) {
        (void)running.run_on_main_thread([callback, handover = std::move(handover)]() mutable {
          callback(std::move(handover));
        });
      }
    });
    // The running instance has acknowledged the handover, so this process ends with status 0.
    if (std::holds_alternative<Secondary>(outcome)) return InitOutcome::end_process(0);
    if (auto* standalone = std::get_if<Standalone>(&outcome)) {
      shell::log(LogLevel::warn, "shell::single_instance", standalone->reason);
      return InitOutcome::proceed();
    }
    *holder = std::move(std::get<Primary>(outcome).listener);
    return InitOutcome::proceed();
  };
  // Destroys the listener, which stops its thread and removes the socket file. Does nothing if
  // this launch never became primary.
  plugin.on_exit = [holder](App&) { holder->reset(); };
  return plugin;
}

}  // namespace shell::single_instance
