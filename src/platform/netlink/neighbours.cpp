#include "platform/netlink/neighbours.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/netlink/netlink.h"

namespace platform {

Result<NeighbourWatch> NeighbourWatch::Open(uint32_t ipv4HostOrder) {
  netlink::Opened opened = netlink::Open(NETLINK_ROUTE, RTMGRP_NEIGH, true);
  if (opened.error != 0) return SysError(opened.bindFailed ? "netlink bind" : "netlink socket", opened.error);
  return NeighbourWatch(std::move(opened.fd), htonl(ipv4HostOrder));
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
  // A failed ask only leaves the watch to the changes that come.
  (void)netlink::Send(fd_.get(), &req, sizeof req, MSG_DONTWAIT);
}

NeighbourNews NeighbourWatch::Take() {
  NeighbourNews news;
  if (!fd_.valid()) return news;
  // Lost changes (the socket's queue overflowed) leave the watch to later ones; a
  // failed read, to the next call.
  (void)netlink::Receive(fd_.get(), netlink::Until::Drained, [&](const nlmsghdr& msg) {
    const nlmsghdr* h = &msg;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return;
    if (h->nlmsg_type != RTM_NEWNEIGH) return;
    const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(h));
    if (nd->ndm_family != AF_INET) return;
    int attrLeft = static_cast<int>(NLMSG_PAYLOAD(h, sizeof(ndmsg)));
    const auto* a =
        reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(h) + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ndmsg)));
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
    if (!ours) return;
    if (nd->ndm_state & NUD_FAILED) news.failed = true;
    if (nd->ndm_state & (NUD_REACHABLE | NUD_PERMANENT)) news.reachable = true;
    // A stale entry counts: the next packet to the address has the kernel check it,
    // and that step is not reported.
    news.checking = (nd->ndm_state & (NUD_INCOMPLETE | NUD_STALE | NUD_DELAY | NUD_PROBE)) != 0;
    // Only a resolved entry names the host; a failed or unresolved one names nobody.
    const bool named = (nd->ndm_state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT)) != 0;
    news.linkAddress = named ? link : 0;
  });
  return news;
}

}  // namespace platform
