#include "sender/forward_owner.h"

#include <fmt/format.h>

#include "platform/netlink/sock_owner.h"
#include "platform/net/tcp.h"

namespace sender {

ForwardOwner CheckForwardOwner(const platform::TcpConn& conn, int64_t port, uid_t server) {
  auto peer = platform::PeerSocketOwner(conn.Descriptor());
  // Only a failure of the check itself lets the stream go on: no other user can
  // make the kernel's socket diagnostics fail for us.
  if (!peer.ok()) {
    return {true, fmt::format("cannot tell who listens at 127.0.0.1:{} ({}); streaming without that check", port,
                              peer.error().Message())};
  }
  if (!*peer) return {false, fmt::format("the listener at 127.0.0.1:{} went away before it could be checked", port)};

  if (**peer == server) return {};
  return {false, fmt::format("port {} is held by uid {}, not by the adb server (uid {}): not streaming there; "
                             "setting the forward up again",
                             port, **peer, server)};
}

}  // namespace sender
