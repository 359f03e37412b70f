#pragma once
// An IPv4 or IPv6 socket address.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace platform {

// An IPv4 or IPv6 socket address.
class Address {
 public:
  Address() = default;
  static Address IPv4(uint32_t hostOrderAddr, uint16_t port);
  static Address FromSockaddr(const sockaddr* sa, socklen_t len);

  bool IsIPv4() const { return ss_.ss_family == AF_INET; }
  bool IsIPv6() const { return ss_.ss_family == AF_INET6; }
  // The IPv4 address in host byte order (also for an IPv4-mapped IPv6 address).
  uint32_t IPv4HostOrder() const;
  uint16_t Port() const;
  // ip:port, an IPv6 address in square brackets.
  std::string ToString() const;
  std::string IP() const;

  const sockaddr* Sockaddr() const { return reinterpret_cast<const sockaddr*>(&ss_); }
  socklen_t Len() const { return len_; }

 private:
  sockaddr_storage ss_{};
  socklen_t len_ = 0;
};

}  // namespace platform
