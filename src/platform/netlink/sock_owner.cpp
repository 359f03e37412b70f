#include "platform/netlink/sock_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/netlink/netlink.h"

namespace platform {
namespace {

// An address and port in one form for both families: IPv4 as IPv4-mapped IPv6, as
// a dual-stack socket sees an IPv4 peer.
struct Endpoint {
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

Endpoint FromV4(const void* addr4, uint16_t port) {
  Endpoint e;
  e.ip[10] = 0xff;
  e.ip[11] = 0xff;
  std::memcpy(e.ip.data() + 12, addr4, 4);
  e.port = port;
  return e;
}

Endpoint FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& sa = reinterpret_cast<const sockaddr_in&>(ss);
    return FromV4(&sa.sin_addr, ntohs(sa.sin_port));
  }
  Endpoint e;
  const auto& sa6 = reinterpret_cast<const sockaddr_in6&>(ss);
  std::memcpy(e.ip.data(), &sa6.sin6_addr, 16);
  e.port = ntohs(sa6.sin6_port);
  return e;
}

Endpoint FromDiag(uint8_t family, const __be32* addr, __be16 port) {
  if (family == AF_INET) return FromV4(addr, ntohs(port));
  Endpoint e;
  std::memcpy(e.ip.data(), addr, 16);
  e.port = ntohs(port);
  return e;
}

struct Found {
  uint8_t family;
  Endpoint local;
  Endpoint remote;
  uid_t uid;
};

Error DiagError(int err) { return SysError("socket diagnostics", err); }

// Lists the TCP sockets of family in the states of the mask (1 << TCP_*), handing
// each to visit. sport narrows a listing of listeners (0: any port).
Status Dump(uint8_t family, uint32_t states, uint16_t sport, const std::function<void(const Found&)>& visit) {
  netlink::Opened opened = netlink::Open(NETLINK_SOCK_DIAG, 0, false);
  if (opened.error != 0) return DiagError(opened.error);
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = states;
  msg.req.id.idiag_sport = htons(sport);
  if (int err = netlink::Send(opened.fd.get(), &msg, sizeof msg, 0); err != 0) return DiagError(err);
  // The kernel answers at once, part by part, from its own tables: nothing to wait for.
  const netlink::Received got =
      netlink::Receive(opened.fd.get(), netlink::Until::Answered, [&](const nlmsghdr& h) {
        if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || h.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return;
        inet_diag_msg m;
        std::memcpy(&m, reinterpret_cast<const char*>(&h) + NLMSG_HDRLEN, sizeof m);
        visit(Found{m.idiag_family, FromDiag(m.idiag_family, m.id.idiag_src, m.id.idiag_sport),
                    FromDiag(m.idiag_family, m.id.idiag_dst, m.id.idiag_dport), m.idiag_uid});
      });
  if (got.end == netlink::Received::End::Failed) return DiagError(got.error);
  return {};
}

bool IsLoopbackOrAny(const Found& f) {
  const Endpoint& e = f.local;
  if (f.family == AF_INET) return e.ip[12] == 127 || (e.ip[12] | e.ip[13] | e.ip[14] | e.ip[15]) == 0;
  static const std::array<uint8_t, 16> any{}, loop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return e.ip == any || e.ip == loop;
}

}  // namespace

Result<std::optional<uid_t>> PeerSocketOwner(int connectedFd) {
  sockaddr_storage ours{}, theirs{};
  socklen_t lo = sizeof ours, lt = sizeof theirs;
  if (getsockname(connectedFd, reinterpret_cast<sockaddr*>(&ours), &lo) != 0) return SysError("getsockname", errno);
  if (getpeername(connectedFd, reinterpret_cast<sockaddr*>(&theirs), &lt) != 0) {
    return SysError("getpeername", errno);
  }
  const Endpoint self = FromSockaddr(ours), peer = FromSockaddr(theirs);
  // Every state but listening: the far end may have been accepted, wait in the
  // queue, or be closing already.
  const uint32_t states = ~(1U << TCP_LISTEN) & ((1U << (TCP_CLOSING + 1)) - 1);
  std::optional<uid_t> owner;
  // A dual-stack listener's sockets are IPv6 ones with mapped addresses.
  for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    Status st = Dump(family, states, 0, [&](const Found& f) {
      if (f.local == peer && f.remote == self) owner = f.uid;
    });
    if (!st.ok()) return st.error();
    if (owner) break;
  }
  return owner;
}

Result<std::optional<uid_t>> LoopbackListenerOwner(uint16_t port) {
  for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    std::optional<uid_t> owner;
    Status st = Dump(family, 1U << TCP_LISTEN, port, [&](const Found& f) {
      if (!owner && f.local.port == port && IsLoopbackOrAny(f)) owner = f.uid;
    });
    if (!st.ok()) return st.error();
    if (owner) return owner;
  }
  return std::optional<uid_t>{};
}

}  // namespace platform
