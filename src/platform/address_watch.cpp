#include "platform/address_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform {

Result<AddressWatch> AddressWatch::Open() {
  Fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd.valid()) return SysError("netlink socket", errno);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return SysError("netlink bind", errno);
  return AddressWatch(std::move(fd));
}

bool AddressWatch::TakeChanged() {
  if (!fd_.valid()) return false;
  bool changed = false;
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // ENOBUFS: changes were lost while nobody read; the caller lists again.
      if (errno == ENOBUFS) {
        changed = true;
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // A socket that fails otherwise would stay readable: closed, it is no longer
        // waited on, and the caller's own listing on its timer goes on.
        fd_.reset();
        return true;
      }
      return changed;  // nothing more now
    }
    if (n == 0) return changed;
    const size_t size = static_cast<size_t>(n);
    for (size_t off = 0; off + sizeof(nlmsghdr) <= size;) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf + off);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - off) break;
      off += NLMSG_ALIGN(h->nlmsg_len);
      switch (h->nlmsg_type) {
        case RTM_NEWADDR:
        case RTM_DELADDR:
        case RTM_NEWLINK:
        case RTM_DELLINK: changed = true; break;
        default: break;
      }
    }
  }
}

}  // namespace platform
