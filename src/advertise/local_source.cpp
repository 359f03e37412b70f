#include "advertise/local_source.h"
#include "platform/net/address.h"
#include "platform/net/interfaces.h"

namespace advertise {
namespace {

// The network mask of a prefix length; lengths outside 0..32 are held to that range.
uint32_t MaskOf(int prefix) {
  if (prefix <= 0) {
    return 0;
  }
  if (prefix >= 32) {
    return 0xFFFFFFFFu;
  }
  return ~uint32_t{0} << (32 - prefix);
}

bool InSubnet(uint32_t ip, const Subnet& net) {
  const uint32_t mask = MaskOf(net.prefix);
  return (ip & mask) == (net.addr & mask);
}

constexpr Subnet LocalRanges[] = {
    {0x7F000000u, 8},   // 127.0.0.0/8 loopback
    {0x0A000000u, 8},   // 10.0.0.0/8
    {0xAC100000u, 12},  // 172.16.0.0/12
    {0xC0A80000u, 16},  // 192.168.0.0/16
    {0xA9FE0000u, 16},  // 169.254.0.0/16 link-local
};

}  // namespace

bool IsLocalSource(uint32_t ipv4HostOrder, std::span<const Subnet> ownSubnets) {
  for (const Subnet& net : LocalRanges) {
    if (InSubnet(ipv4HostOrder, net)) {
      return true;
    }
  }
  for (const Subnet& net : ownSubnets) {
    if (InSubnet(ipv4HostOrder, net)) {
      return true;
    }
  }
  return false;
}

std::vector<Subnet> OwnSubnets(const std::vector<platform::Interface>& interfaces) {
  std::vector<Subnet> nets;
  for (const platform::Interface& ifc : interfaces) {
    // A subnet is directly connected only while its interface is up; an address
    // without a real prefix (/0) would make the whole internet local.
    if (!ifc.up) continue;
    for (const platform::Interface::V4& a : ifc.ipv4) {
      if (a.prefix <= 0) continue;
      nets.push_back({a.addr, a.prefix});
    }
  }
  return nets;
}

bool LocalPeers::Accepts(const platform::Address& from, Clock::time_point now) {
  if (!from.IsIPv4()) return false;
  if (!listed_ || now - *listed_ >= std::chrono::seconds(1)) {
    // A failed listing leaves only the fixed local ranges.
    auto interfaces = platform::Interfaces();
    own_ = interfaces.ok() ? OwnSubnets(interfaces.value()) : std::vector<Subnet>{};
    listed_ = now;
  }
  return IsLocalSource(from.IPv4HostOrder(), own_);
}

bool IsOnLink(uint32_t ipv4HostOrder, unsigned arrivedOn, const std::vector<platform::Interface>& interfaces) {
  for (const platform::Interface& ifc : interfaces) {
    if (ifc.index != arrivedOn || arrivedOn == 0 || !ifc.up) continue;
    // Only this host's own datagrams arrive on loopback.
    if (ifc.loopback) return true;
    for (const platform::Interface::V4& a : ifc.ipv4) {
      if (a.prefix > 0 && InSubnet(ipv4HostOrder, {a.addr, a.prefix})) return true;
    }
  }
  return false;
}

bool OnLinkPeers::Accepts(const platform::Address& from, unsigned arrivedOn, Clock::time_point now) {
  if (!from.IsIPv4()) return false;
  if (!listed_ || now - *listed_ >= std::chrono::seconds(1)) {
    // A failed listing accepts nobody until the next one.
    auto interfaces = platform::Interfaces();
    interfaces_ = interfaces.ok() ? std::move(interfaces.value()) : std::vector<platform::Interface>{};
    listed_ = now;
  }
  return IsOnLink(from.IPv4HostOrder(), arrivedOn, interfaces_);
}

}  // namespace advertise
