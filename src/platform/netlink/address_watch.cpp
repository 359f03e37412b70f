#include "platform/netlink/address_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include "platform/netlink/netlink.h"

namespace platform {

Result<AddressWatch> AddressWatch::Open() {
  netlink::Opened opened = netlink::Open(NETLINK_ROUTE, RTMGRP_IPV4_IFADDR | RTMGRP_LINK, true);
  if (opened.error != 0) return SysError(opened.bindFailed ? "netlink bind" : "netlink socket", opened.error);
  return AddressWatch(std::move(opened.fd));
}

bool AddressWatch::TakeChanged() {
  if (!fd_.valid()) return false;
  bool changed = false;
  const netlink::Received got = netlink::Receive(fd_.get(), netlink::Until::Drained, [&](const nlmsghdr& h) {
    switch (h.nlmsg_type) {
      case RTM_NEWADDR:
      case RTM_DELADDR:
      case RTM_NEWLINK:
      case RTM_DELLINK: changed = true; break;
      default: break;
    }
  });
  if (got.end == netlink::Received::End::Failed) {
    // A socket that fails otherwise would stay readable: closed, it is no longer
    // waited on, and the caller's own listing on its timer goes on.
    fd_.reset();
    return true;
  }
  // Changes lost while nobody read: the caller lists again.
  return changed || got.lost;
}

}  // namespace platform
