#pragma once
// The desktop's addresses for the A record.

#include <cstdint>
#include <vector>

#include "platform/core/error.h"
#include "platform/net/interfaces.h"
#include "proto/dns.h"

namespace advertise {

// The first IPv4 address outside 127.0.0.0/8 of the first interface that is up
// and not a loopback, in the order given; "no non-loopback IPv4 address found"
// when there is none.
platform::Result<proto::IPv4> PickIPv4(const std::vector<platform::Interface>& interfaces);

// PickIPv4 over the system's interfaces; a failure to list them is returned as is.
platform::Result<proto::IPv4> localIPv4();

// The error for a desktop without such an address (kind: not found).
platform::Error NoAddress();

// One network the desktop is on, as the responder publishes it: an interface that is
// up and not a loopback, with its IPv4 addresses outside 127.0.0.0/8.
struct Link {
  unsigned index = 0;  // the interface's index
  std::vector<platform::Interface::V4> ipv4;

  bool operator==(const Link&) const = default;
};

// Every such interface with at least one such address, in the order given.
std::vector<Link> PublishedLinks(const std::vector<platform::Interface>& interfaces);

// The address a peer on link is given: the first whose subnet holds peer (host
// order), else the link's first address. link has at least one.
uint32_t AddressFor(const Link& link, uint32_t peerHostOrder);

proto::IPv4 ToIPv4(uint32_t hostOrder);

}  // namespace advertise
