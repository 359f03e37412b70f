/*
 * Keeps a socket address of either family in one sockaddr_storage and reads it back according to
 * its family field. The storage holds address and port in network byte order: IPv4 converts on the
 * way in, FromSockaddr copies the bytes as they are, and the readers convert on the way out. An
 * address of neither family, such as a default one, reads as 0 or "<nil>".
 */
#include "platform/net/address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/text/format.h"
#include "platform/text/text.h"
#include "platform/core/wakeup.h"

namespace platform {

Address Address::IPv4(uint32_t hostOrderAddr, uint16_t port) {
  Address a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.ss_);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(hostOrderAddr);
  in->sin_port = htons(port);
  a.len_ = sizeof(sockaddr_in);
  return a;
}

Address Address::FromSockaddr(const sockaddr* sa, socklen_t len) {
  Address a;
  // A longer length is cut, so the copy stays inside the storage; after a shorter one the rest
  // stays zero.
  if (len > sizeof a.ss_) len = sizeof a.ss_;
  std::memcpy(&a.ss_, sa, len);
  a.len_ = len;
  return a;
}

uint32_t Address::IPv4HostOrder() const {
  if (IsIPv4()) return ntohl(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr.s_addr);
  if (IsIPv6()) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss_);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      uint32_t v;
      // The last four of the 16 bytes hold the IPv4 address: 1, 2, 3, 4 come back as 0x01020304.
      std::memcpy(&v, &in6->sin6_addr.s6_addr[12], 4);
      return ntohl(v);
    }
  }
  return 0;
}

uint16_t Address::Port() const {
  if (IsIPv4()) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_port);
  if (IsIPv6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_port);
  return 0;
}

std::string Address::IP() const {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (IsIPv4()) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (IsIPv6()) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss_);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    std::string ip = buf;
    // A scoped address means something only on its interface, so index 2 is appended as %eth0 when
    // that is its name, or as %2 when the lookup finds none.
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      ip += "%";
      ip += if_indextoname(in6->sin6_scope_id, name) ? name : std::to_string(in6->sin6_scope_id);
    }
    return ip;
  }
  return "<nil>";
}

std::string Address::ToString() const {
  if (IsIPv6()) return fmt::format("[{}]:{}", IP(), Port());
  return fmt::format("{}:{}", IP(), Port());
}

}  // namespace platform
