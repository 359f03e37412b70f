#pragma once
// Whether a connection dialled through the USB forward reached the adb server's
// forward, and not a listener another user put on the port (any local user can
// remove a forward through the adb server and listen in its place). The socket that
// took the connection must belong to the user the adb server runs as: the owner of
// the listener on adb's server port (root, after `sudo adb start-server`), or ours
// when no server is found there.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/net/tcp.h"

namespace sender {

struct ForwardOwner {
  bool stream = true;  // false: the far end is not the adb server's
  // Why not, or, when streaming, why the check could not be made; empty otherwise.
  std::string note;
};

// server: the uid the adb server runs as (ServerListener::RunsAs).
ForwardOwner CheckForwardOwner(const platform::TcpConn& conn, int64_t port, uid_t server);

}  // namespace sender
