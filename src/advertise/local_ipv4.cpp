#include "advertise/local_ipv4.h"

namespace advertise {

platform::Result<proto::IPv4> PickIPv4(const std::vector<platform::Interface>& interfaces) {
  for (const platform::Interface& itf : interfaces) {
    if (!itf.up || itf.loopback) continue;
    for (const platform::Interface::V4& a : itf.ipv4) {
      if ((a.addr >> 24) == 127) continue;
      return proto::IPv4{static_cast<uint8_t>(a.addr >> 24), static_cast<uint8_t>(a.addr >> 16),
                  static_cast<uint8_t>(a.addr >> 8), static_cast<uint8_t>(a.addr)};
    }
  }
  return platform::Error("no non-loopback IPv4 address found");
}

platform::Result<proto::IPv4> localIPv4() {
  auto interfaces = platform::Interfaces();
  if (!interfaces.ok()) return interfaces.error();
  return PickIPv4(interfaces.value());
}

}  // namespace advertise
