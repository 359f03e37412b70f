/*
 * Builds and parses the datagram that names a phone's audio port; DecodeRegister checks length
 * alone, so IsRegister has to come first.
 */
#include "proto/register.h"

#include <algorithm>

namespace proto {

const platform::Error& ErrBadRegister() {
  static const platform::Error err("orvalcast: malformed register packet");
  return err;
}

bool IsRegister(std::span<const uint8_t> pkt) {
  return pkt.size() >= RegisterMagic.size() &&
         std::equal(RegisterMagic.begin(), RegisterMagic.end(), pkt.begin());
}

platform::Result<uint16_t> DecodeRegister(std::span<const uint8_t> pkt) {
  if (pkt.size() < RegisterSize) {
    return ErrBadRegister();
  }
  // Port 5000 arrives as 0x13, 0x88: (0x13 << 8) | 0x88 is 5000 again.
  return static_cast<uint16_t>((pkt[5] << 8) | pkt[6]);
}

std::array<uint8_t, RegisterSize> EncodeRegister(uint16_t port) {
  return {RegisterMagic[0], RegisterMagic[1], RegisterMagic[2], RegisterMagic[3], RegisterVersion,
          static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}

}  // namespace proto
