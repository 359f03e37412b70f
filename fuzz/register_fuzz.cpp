// Arbitrary datagrams through the register checks and the source-address check.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "proto/register.h"
#include "advertise/local_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> pkt(data, size);
  if (proto::IsRegister(pkt)) {
    auto port = proto::DecodeRegister(pkt);
    if (port.ok() != (size >= proto::RegisterSize)) {
      __builtin_trap();
    }
    if (port.ok() && *port != ((data[5] << 8) | data[6])) {
      __builtin_trap();
    }
  } else if (size >= 4 && std::memcmp(data, "OCRG", 4) == 0) {
    __builtin_trap();
  }

  // The same bytes as a source address and a list of own subnets (any prefix value).
  if (size >= 4) {
    uint32_t src = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
    std::vector<advertise::Subnet> nets;
    for (size_t i = 4; i + 5 <= size; i += 5) {
      uint32_t a = (uint32_t{data[i]} << 24) | (uint32_t{data[i + 1]} << 16) | (uint32_t{data[i + 2]} << 8) |
                   data[i + 3];
      nets.push_back({a, static_cast<int8_t>(data[i + 4])});
    }
    const bool local = advertise::IsLocalSource(src, nets);
    // A subnet made of the address itself always contains it.
    nets.push_back({src, 32});
    if (!advertise::IsLocalSource(src, nets)) {
      __builtin_trap();
    }
    (void)local;
  }
  return 0;
}
