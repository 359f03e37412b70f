/*
 * Writes and checks the header ahead of the PCM, moving the sequence number byte by byte so host
 * byte order plays no part.
 */
#include "proto/packet.h"

namespace proto {

void Encode(std::span<uint8_t> buf, uint32_t seq) {
  if (buf.size() < HeaderSize) {
    return;
  }
  buf[0] = Magic[0];
  buf[1] = Magic[1];
  buf[2] = Magic[2];
  buf[3] = Magic[3];
  buf[4] = static_cast<uint8_t>(seq >> 24);
  buf[5] = static_cast<uint8_t>(seq >> 16);
  buf[6] = static_cast<uint8_t>(seq >> 8);
  buf[7] = static_cast<uint8_t>(seq);
}

std::optional<uint32_t> DecodeHeader(std::span<const uint8_t> packet) {
  // Size is tested first, so no byte past a short packet is read.
  if (packet.size() < HeaderSize || packet[0] != Magic[0] || packet[1] != Magic[1] || packet[2] != Magic[2] ||
      packet[3] != Magic[3]) {
    return std::nullopt;
  }
  return (uint32_t{packet[4]} << 24) | (uint32_t{packet[5]} << 16) | (uint32_t{packet[6]} << 8) | packet[7];
}

}  // namespace proto
