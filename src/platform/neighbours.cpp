#include "platform/neighbours.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace platform {

Result<NeighbourWatch> NeighbourWatch::Open(uint32_t ipv4HostOrder) {
  Fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd.valid()) return SysError("netlink socket", errno);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_NEIGH;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return SysError("netlink bind", errno);
  return NeighbourWatch(std::move(fd), htonl(ipv4HostOrder));
}

bool NeighbourWatch::TakeFailed() {
  if (!fd_.valid()) return false;
  bool failed = false;
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // ENOBUFS: changes were lost while nobody read; later ones still come.
      if (errno == ENOBUFS) continue;
      return failed;  // EAGAIN: nothing more now
    }
    if (n == 0) return failed;
    const size_t size = static_cast<size_t>(n);
    for (size_t off = 0; off + sizeof(nlmsghdr) <= size;) {
      auto* h = reinterpret_cast<nlmsghdr*>(buf + off);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - off) break;
      off += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) continue;
      if (h->nlmsg_type != RTM_NEWNEIGH) continue;
      const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(h));
      if (nd->ndm_family != AF_INET || !(nd->ndm_state & NUD_FAILED)) continue;
      int attrLeft = static_cast<int>(NLMSG_PAYLOAD(h, sizeof(ndmsg)));
      auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(h) + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ndmsg)));
      for (; RTA_OK(a, attrLeft); a = RTA_NEXT(a, attrLeft)) {
        if (a->rta_type != NDA_DST || RTA_PAYLOAD(a) != sizeof(uint32_t)) continue;
        uint32_t dst;
        std::memcpy(&dst, RTA_DATA(a), sizeof dst);
        if (dst == addrNet_) failed = true;
      }
    }
  }
}

}  // namespace platform
