#pragma once
// TCP framing: each packet on the stream follows its length, 2 bytes big-endian.
// The sender writes the length in front of each packet; FrameReader splits the
// stream back into packets on the other side.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace proto {

inline constexpr size_t FrameLengthSize = 2;
// The longest packet a frame can carry: its length must fit the prefix.
inline constexpr size_t MaxFrame = 65535;

// The length in front of a frame.
inline uint16_t FrameLength(const uint8_t in[FrameLengthSize]) {
  return static_cast<uint16_t>((in[0] << 8) | in[1]);
}

// Writes the length that goes before a packet of len bytes.
inline void PutFrameLength(uint8_t out[FrameLengthSize], uint16_t len) {
  out[0] = static_cast<uint8_t>(len >> 8);
  out[1] = static_cast<uint8_t>(len);
}

// Splits a TCP byte stream into packets. Bytes are read straight into the reader's
// one buffer; a frame cut by a read boundary waits there for the rest.
class FrameReader {
 public:
  FrameReader();

  // Where the next read should put its bytes. Never empty once Next() has handed
  // out every whole packet.
  std::span<uint8_t> Space();
  // Takes n bytes that a read put into Space().
  void Commit(size_t n);
  // The next whole packet (without its length), or empty when more bytes are needed.
  // The span stays valid until the next call to Space().
  std::optional<std::span<const uint8_t>> Next();
  // Bytes of a frame that has begun but not ended.
  size_t Pending() const { return end_ - start_; }

 private:
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace proto
