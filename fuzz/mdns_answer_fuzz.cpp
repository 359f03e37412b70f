// Any datagram on the mDNS group reaches the receiver's answer parser. It may not
// read out of bounds or loop, every name it reads obeys the DNS limits, and an
// instance it reports carries a port and an address one host can be reached at.
// The input is cut into several messages, since records collect across them.

#include <cstddef>
#include <cstdint>
#include <span>

#include "orvalcast-recv/mdns_browse.h"

namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckName(const proto::DnsName& name) {
  size_t bytes = 1;
  for (const auto& label : name) {
    Require(!label.empty() && label.size() <= proto::MaxLabel);
    bytes += 1 + label.size();
  }
  Require(bytes <= proto::MaxName);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> all(data, size);
  // Every name the bytes hold, wherever it starts.
  for (size_t off = 0; off < size && off < 512; ++off) {
    size_t next = 0;
    if (auto name = proto::ReadName(all, off, &next)) {
      CheckName(*name);
      Require(next > off && next <= size);
    }
  }

  const receiver::OnLink link({{0x0A000001, 24}});
  receiver::Browser browser(proto::ServiceName, &link);
  // Messages separated by the bytes "\xff\xfe", so one input can hold several.
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i < size && !(i + 1 < size && data[i] == 0xff && data[i + 1] == 0xfe)) continue;
    if (auto found = browser.Take(all.subspan(start, i - start))) {
      Require(found->port != 0);
      Require(receiver::IsUnicastHost(found->ipv4) && !link.IsBroadcast(found->ipv4));
    }
    start = i + 2;
    ++i;
  }
  return 0;
}
