// Local (Unix domain) stream sockets as the single-instance service uses them.
//
// Every descriptor made here is close-on-exec, and no call here raises SIGPIPE when the peer is
// gone (the write fails with EPIPE instead).
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "shell/platform/fd.hpp"

namespace shell::platform {

// A new local stream socket; empty with errno set on failure.
Fd local_stream_socket();
// The next connection on a listening socket; empty with errno set on failure.
Fd accept_connection(int listener);
// One send of at most `size` bytes: the count sent, or -1 with errno set.
ssize_t send_some(int socket, const void* data, std::size_t size);
// Whether the peer of a connected local socket runs as this process's user (SO_PEERCRED on
// Linux, getpeereid on macOS). False when the system cannot say.
bool peer_is_current_user(int socket);

}  // namespace shell::platform
