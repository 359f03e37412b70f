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

void NeighbourWatch::AskNow() {
  if (!fd_.valid()) return;
  // The whole IPv4 table: one entry cannot be asked for on every kernel, and the
  // table of a desktop is small. The answer is read as the changes are.
  struct {
    nlmsghdr h;
    ndmsg nd;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETNEIGH;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nd.ndm_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // A failed ask only leaves the watch to the changes that come.
  (void)sendto(fd_.get(), &req, sizeof req, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
}

NeighbourNews NeighbourWatch::Take() {
  NeighbourNews news;
  if (!fd_.valid()) return news;
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // ENOBUFS: changes were lost while nobody read; later ones still come.
      if (errno == ENOBUFS) continue;
      return news;  // EAGAIN: nothing more now
    }
    if (n == 0) return news;
    const size_t size = static_cast<size_t>(n);
    for (size_t off = 0; off + sizeof(nlmsghdr) <= size;) {
      auto* h = reinterpret_cast<nlmsghdr*>(buf + off);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - off) break;
      off += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) continue;
      if (h->nlmsg_type != RTM_NEWNEIGH) continue;
      const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(h));
      if (nd->ndm_family != AF_INET) continue;
      int attrLeft = static_cast<int>(NLMSG_PAYLOAD(h, sizeof(ndmsg)));
      auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(h) + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ndmsg)));
      bool ours = false;
      uint64_t link = 0;
      for (; RTA_OK(a, attrLeft); a = RTA_NEXT(a, attrLeft)) {
        if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) == sizeof(uint32_t)) {
          uint32_t dst;
          std::memcpy(&dst, RTA_DATA(a), sizeof dst);
          ours = dst == addrNet_;
        } else if (a->rta_type == NDA_LLADDR && RTA_PAYLOAD(a) <= sizeof link) {
          link = 0;
          const auto* b = static_cast<const uint8_t*>(RTA_DATA(a));
          for (size_t i = 0; i < RTA_PAYLOAD(a); ++i) link = (link << 8) | b[i];
        }
      }
      if (!ours) continue;
      if (nd->ndm_state & NUD_FAILED) news.failed = true;
      if (nd->ndm_state & (NUD_REACHABLE | NUD_PERMANENT)) news.reachable = true;
      // A stale entry counts: the next packet to the address has the kernel check it,
      // and that step is not reported.
      news.checking = (nd->ndm_state & (NUD_INCOMPLETE | NUD_STALE | NUD_DELAY | NUD_PROBE)) != 0;
      // Only a resolved entry names the host; a failed or unresolved one names nobody.
      const bool named = (nd->ndm_state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT)) != 0;
      news.linkAddress = named ? link : 0;
    }
  }
}

}  // namespace platform
