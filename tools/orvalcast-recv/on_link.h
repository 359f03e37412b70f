#pragma once
// Which hosts an mDNS answer may come from and which addresses it may name.
// Multicast DNS never crosses a router, so a real answer comes from a host on a
// network one of our interfaces is directly connected to (or a link-local one);
// anything else is forged. An answer that names a group or broadcast address
// would aim our register datagrams at every host on the network.

#include <cstdint>
#include <vector>

#include "platform/net/interfaces.h"

namespace receiver {

class OnLink {
 public:
  // An IPv4 network: address in host byte order, prefix 1..32.
  struct Subnet {
    uint32_t addr;
    int prefix;
  };

  OnLink() = default;
  explicit OnLink(std::vector<Subnet> nets) : nets_(std::move(nets)) {}
  // The networks of the interfaces that are up.
  static OnLink Of(const std::vector<platform::Interface>& interfaces);

  // A link-local address (169.254/16), or one inside a connected network.
  bool Contains(uint32_t ip) const;
  // The broadcast address of a connected network (not for /31 and /32, which have none).
  bool IsBroadcast(uint32_t ip) const;

 private:
  std::vector<Subnet> nets_;
};

// An address one host can be reached at: not 0/8 ("this network"), not multicast
// (224/4), not reserved or the limited broadcast (240/4).
bool IsUnicastHost(uint32_t ip);

}  // namespace receiver
