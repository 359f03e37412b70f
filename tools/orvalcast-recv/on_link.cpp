/*
 * Tests addresses in host byte order against network prefixes. Of copies the networks of the
 * interfaces once, so later interface changes show only in an OnLink built again.
 */
#include "on_link.h"
#include "platform/net/interfaces.h"

namespace receiver {
namespace {

uint32_t MaskOf(int prefix) {
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 cannot go through the shift below.
  if (prefix <= 0) return 0;
  if (prefix >= 32) return ~uint32_t{0};
  return ~uint32_t{0} << (32 - prefix);
}

bool In(uint32_t ip, uint32_t net, int prefix) { return ((ip ^ net) & MaskOf(prefix)) == 0; }

}  // namespace

OnLink OnLink::Of(const std::vector<platform::Interface>& interfaces) {
  std::vector<Subnet> nets;
  for (const auto& ifc : interfaces) {
    if (!ifc.up) continue;
    for (const auto& a : ifc.ipv4) {
      // An address without a real prefix would make the whole internet local.
      if (a.prefix > 0) nets.push_back({a.addr, a.prefix});
    }
  }
  return OnLink(std::move(nets));
}

bool OnLink::Contains(uint32_t ip) const {
  if (In(ip, 0xA9FE0000u, 16)) return true;  // 169.254.0.0/16
  for (const Subnet& n : nets_) {
    if (In(ip, n.addr, n.prefix)) return true;
  }
  return false;
}

bool OnLink::IsBroadcast(uint32_t ip) const {
  for (const Subnet& n : nets_) {
    // In a /24 the mask fills the upper 24 bits, so only a last octet of 255 gives all ones.
    if (n.prefix <= 30 && In(ip, n.addr, n.prefix) && (ip | MaskOf(n.prefix)) == ~uint32_t{0}) return true;
  }
  return false;
}

bool IsUnicastHost(uint32_t ip) {
  const uint32_t top = ip >> 24;
  return top != 0 && top < 224;
}

}  // namespace receiver
