#pragma once
// Which user owns a TCP socket on this host, asked of the kernel's socket
// diagnostics (sock_diag over netlink), which any process may query for any socket.
// A connection to a port on the loopback address reaches whoever listens there, and
// this tells whose it is.

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "platform/core/error.h"

namespace platform {

// The owner of the socket at the far end of connectedFd, a TCP connection to a port of this
// host: the socket that accepted it, or waits in its listener's queue. nullopt when
// the kernel lists none (the far end is gone, or not on this host). Errors: the
// netlink failure ("socket diagnostics: ...").
Result<std::optional<uid_t>> PeerSocketOwner(int connectedFd);

// The owner of the TCP listener that a connection to 127.0.0.1:port reaches: an
// IPv4 listener on the loopback or wildcard address, else an IPv6 one on ::1 or ::.
// nullopt when nothing listens there.
Result<std::optional<uid_t>> LoopbackListenerOwner(uint16_t port);

}  // namespace platform
