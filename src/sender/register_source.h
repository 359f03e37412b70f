#pragma once
// Which senders of a register datagram we listen to: only machines on a local
// network. Anyone else could otherwise point the audio stream at an arbitrary host.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/net.h"

namespace sender {

// An IPv4 network: addr in host byte order, prefix 0..32.
struct Subnet {
  uint32_t addr;
  int prefix;
};

// True for a loopback (127/8), private (10/8, 172.16/12, 192.168/16) or link-local
// (169.254/16) address, or one inside any of ownSubnets. Address in host byte order.
bool isLocalSource(uint32_t ipv4HostOrder, std::span<const Subnet> ownSubnets);

// Every IPv4 address of every interface that is up, with its prefix: the networks
// the desktop is directly connected to. Addresses without a prefix are left out.
std::vector<Subnet> ownSubnets(const std::vector<platform::Interface>& interfaces);

}  // namespace sender
