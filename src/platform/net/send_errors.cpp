/*
 * Asks the kernel to queue ICMP errors about sent datagrams, then drains and sums them up.
 * WatchSendErrors must have run on the descriptor first, or the kernel does not queue these errors
 * for TakeSendErrors to find. Draining does not block, and each host-unreachable error with an
 * IPv4 reporter is checked against this host's current addresses. FaultOf keeps no state and only
 * sorts an errno value by the side it points at.
 */
#include "platform/net/send_errors.h"

#include "platform/net/interfaces.h"
#include "platform/net/address.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

Status WatchSendErrors(int fd) {
  const int on = 1;
  int domain = AF_INET;
  socklen_t len = sizeof domain;
  // The option has a different level and name for each family, so the socket is asked for its own
  // family and the caller need not know it.
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return SysError("getsockopt SO_DOMAIN", errno);
  if (domain == AF_INET6) {
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on) != 0) {
      return SysError("setsockopt IPV6_RECVERR", errno);
    }
    return {};
  }
  if (setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) return SysError("setsockopt IP_RECVERR", errno);
  return {};
}

SendFault FaultOf(int errnum) {
  switch (errnum) {
    case ENETUNREACH:
    case ENETDOWN:
    case EADDRNOTAVAIL: return SendFault::Here;
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case EHOSTDOWN: return SendFault::Peer;
    default: return SendFault::Neither;
  }
}

namespace {

// Whether ipv4 (host order) is one of this host's addresses now.
bool OwnAddress(uint32_t ipv4) {
  auto ifs = Interfaces();
  // If the interfaces cannot be listed the address counts as foreign: the error still adds to
  // count, but not to unresolvedHere.
  if (!ifs.ok()) return false;
  for (const Interface& i : ifs.value()) {
    for (const Interface::V4& a : i.ipv4) {
      if (a.addr == ipv4) return true;
    }
  }
  return false;
}

}  // namespace

SendErrors TakeSendErrors(int fd) {
  SendErrors out;
  // The last offender asked about, and the answer: a burst comes from one host.
  std::optional<std::pair<uint32_t, bool>> asked;
  for (;;) {
    sockaddr_storage to{};
    alignas(cmsghdr) char control[256];
    // The queue hands back the failed datagram's payload too; one byte of room is enough, since
    // only the name and the control data are used.
    char byte;
    iovec iov{&byte, 1};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      if (errno == EINTR) continue;
      return out;  // EAGAIN: the queue is empty
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      if (ee.ee_errno == 0) continue;
      SendError e{static_cast<int>(ee.ee_errno),
                  Address::FromSockaddr(reinterpret_cast<sockaddr*>(&to), msg.msg_namelen), Address()};
      // The offender follows the header: the ICMP message's source.
      if (c->cmsg_len >= CMSG_LEN(sizeof ee + sizeof(sockaddr_in))) {
        sockaddr_in off;
        std::memcpy(&off, CMSG_DATA(c) + sizeof ee, sizeof off);
        if (off.sin_family == AF_INET) e.offender = Address::FromSockaddr(reinterpret_cast<sockaddr*>(&off), sizeof off);
      }
      ++out.count;
      if (e.errnum == EHOSTUNREACH && e.offender.IsIPv4()) {
        const uint32_t off = e.offender.IPv4HostOrder();
        // Interfaces are listed again only when the offender changes: twenty errors from one
        // address cost one listing, while A, B, A costs three.
        if (!asked || asked->first != off) asked.emplace(off, OwnAddress(off));
        if (asked->second) ++out.unresolvedHere;
      }
      out.last = std::move(e);
    }
  }
}

std::optional<SendError> TakeSendError(int fd) { return TakeSendErrors(fd).last; }

}  // namespace platform
