/*
 * Narrows a list of interfaces to the IPv4 addresses fit to publish and chooses among them.
 * PickIPv4 and PublishedLinks share the Publishable tests, so they agree on what counts;
 * AddressFor then matches a peer against one Link's subnets. Addresses stay in host order until
 * ToIPv4 splits them.
 */
#include "advertise/local_ipv4.h"
#include "platform/net/interfaces.h"

namespace advertise {
namespace {

bool Publishable(const platform::Interface& itf) { return itf.up && !itf.loopback; }
bool Publishable(const platform::Interface::V4& a) { return (a.addr >> 24) != 127; }

bool Holds(const platform::Interface::V4& net, uint32_t addr) {
  // Also keeps the shift below under 32 bits, which would be undefined for a uint32_t.
  if (net.prefix <= 0) return true;
  // A /24 gives 1 << 8 = 256, less 1 is 0xFF, inverted 0xFFFFFF00.
  const uint32_t mask = net.prefix >= 32 ? ~uint32_t{0} : ~((uint32_t{1} << (32 - net.prefix)) - 1);
  return (net.addr & mask) == (addr & mask);
}

}  // namespace

proto::IPv4 ToIPv4(uint32_t a) {
  return proto::IPv4{static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                     static_cast<uint8_t>(a)};
}

platform::Error NoAddress() {
  return platform::Error("no non-loopback IPv4 address found", platform::ErrorKind::NotFound);
}

platform::Result<proto::IPv4> PickIPv4(const std::vector<platform::Interface>& interfaces) {
  for (const platform::Interface& itf : interfaces) {
    if (!Publishable(itf)) continue;
    for (const platform::Interface::V4& a : itf.ipv4) {
      if (Publishable(a)) return ToIPv4(a.addr);
    }
  }
  return NoAddress();
}

platform::Result<proto::IPv4> localIPv4() {
  auto interfaces = platform::Interfaces();
  if (!interfaces.ok()) return interfaces.error();
  return PickIPv4(interfaces.value());
}

std::vector<Link> PublishedLinks(const std::vector<platform::Interface>& interfaces) {
  std::vector<Link> out;
  for (const platform::Interface& itf : interfaces) {
    if (!Publishable(itf)) continue;
    Link link{itf.index, {}};
    for (const platform::Interface::V4& a : itf.ipv4) {
      if (Publishable(a)) link.ipv4.push_back(a);
    }
    // AddressFor and the responder call front() on a link's addresses, so an empty one must not
    // get out.
    if (!link.ipv4.empty()) out.push_back(std::move(link));
  }
  return out;
}

uint32_t AddressFor(const Link& link, uint32_t peer) {
  for (const platform::Interface::V4& a : link.ipv4) {
    if (Holds(a, peer)) return a.addr;
  }
  return link.ipv4.front().addr;
}

}  // namespace advertise
