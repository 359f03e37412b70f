#pragma once
// Which peers on the network we listen to: only machines on a local network. A
// register from anyone else could point the audio stream at an arbitrary host, and an
// mDNS query from anyone else could make us multicast answers on their behalf.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/net/address.h"
#include "platform/net/interfaces.h"

namespace advertise {

// An IPv4 network: addr in host byte order, prefix 0..32.
struct Subnet {
  uint32_t addr;
  int prefix;
};

// True for a loopback (127/8), private (10/8, 172.16/12, 192.168/16) or link-local
// (169.254/16) address, or one inside any of ownSubnets. Address in host byte order.
bool IsLocalSource(uint32_t ipv4HostOrder, std::span<const Subnet> ownSubnets);

// Every IPv4 address of every interface that is up, with its prefix: the networks
// the desktop is directly connected to. Addresses without a prefix are left out.
std::vector<Subnet> OwnSubnets(const std::vector<platform::Interface>& interfaces);

// IsLocalSource over the system's interfaces, listed again at most once a second, so
// a flood of datagrams costs no more than one listing a second. Not thread-safe: one
// per listening loop.
class LocalPeers {
 public:
  using Clock = std::chrono::steady_clock;
  // False for anything but IPv4.
  bool Accepts(const platform::Address& from, Clock::time_point now = Clock::now());

 private:
  std::optional<Clock::time_point> listed_;
  std::vector<Subnet> own_;
};

// True when ipv4 (host byte order) lies on a network of the interface it came in on
// (arrivedOn, the system's index; the interface up, the prefix a real one): the
// sender is a neighbour on that link, not a host behind a router or a forged source
// from elsewhere. Whatever came in on a loopback interface came from this host.
bool IsOnLink(uint32_t ipv4HostOrder, unsigned arrivedOn, const std::vector<platform::Interface>& interfaces);

// IsOnLink over the system's interfaces, listed again at most once a second.
// Not thread-safe: one per listening loop.
class OnLinkPeers {
 public:
  using Clock = std::chrono::steady_clock;
  // False for anything but IPv4.
  bool Accepts(const platform::Address& from, unsigned arrivedOn, Clock::time_point now = Clock::now());

 private:
  std::optional<Clock::time_point> listed_;
  std::vector<platform::Interface> interfaces_;
};

}  // namespace advertise
