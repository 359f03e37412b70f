/*
 * Switches on the kernel's queue of ICMP errors for a UDP socket and later drains it. The watch
 * has to be set before the sends, because the kernel queues such errors only for a socket that
 * asked. The drain counts the errors, keeps the newest one, and counts apart those that came from
 * the local address itself.
 */
#include "platform/send_errors.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace platform {

Status WatchSendErrors(int fd) {
  const int on = 1;
  if (setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) return SysError("setsockopt IP_RECVERR", errno);
  return {};
}

SendErrors TakeSendErrors(int fd, const Address& local) {
  SendErrors out;
  for (;;) {
    sockaddr_storage to{};
    alignas(cmsghdr) char control[256];
    // The data part of a queued error is the datagram that failed, which is not needed here. One
    // byte takes it and the rest is cut off; the error itself comes as control data.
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
      // A signal only interrupted the read, so it is tried again; any other failure ends the drain
      // with what was gathered so far.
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
      // An unreachable host reported from our own address means this machine gave up, as when
      // nobody answers its ARP request, and no router was involved.
      if (e.errnum == EHOSTUNREACH && e.offender.IsIPv4() && local.IsIPv4() && e.offender.IPv4HostOrder() == local.IPv4HostOrder()) {
        ++out.unresolvedHere;
      }
      out.last = std::move(e);
    }
  }
}

std::optional<SendError> TakeSendError(int fd) { return TakeSendErrors(fd, Address()).last; }

}  // namespace platform
