/*
 * Checks the eight-byte audio header: the four magic bytes "OCAU", then the sequence number in
 * big-endian order. Encode writes it in place at the front of a packet buffer, and DecodeHeader
 * returns the number or nullopt.
 */
#include "proto/packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace proto {
namespace {

TEST(Encode, WritesMagicAndBigEndianSequence) {
  struct Case {
    uint32_t seq;
    uint8_t b4, b5, b6, b7;
  };
  const Case cases[] = {
      {0, 0x00, 0x00, 0x00, 0x00},
      {1, 0x00, 0x00, 0x00, 0x01},
      {258, 0x00, 0x00, 0x01, 0x02},
      {0x12345678, 0x12, 0x34, 0x56, 0x78},
      {0xFFFFFFFF, 0xFF, 0xFF, 0xFF, 0xFF},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> pkt(HeaderSize + 4, 0xEE);
    Encode(pkt, c.seq);
    // The payload after the header stays untouched.
    const std::vector<uint8_t> want = {'O', 'C', 'A', 'U', c.b4, c.b5, c.b6, c.b7, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(pkt, want) << "seq=" << c.seq;
  }
}

TEST(Encode, LeavesShortBufferAlone) {
  // One byte short of a header, nothing may be written, not even the magic that would fit.
  std::vector<uint8_t> pkt(HeaderSize - 1, 0xEE);
  Encode(pkt, 7);
  EXPECT_EQ(pkt, std::vector<uint8_t>(HeaderSize - 1, 0xEE));
}

TEST(DecodeHeader, ReadsWhatEncodeWroteAndRefusesTheRest) {
  std::vector<uint8_t> pkt(PacketSize(960));
  EXPECT_EQ(pkt.size(), 3848u);
  for (uint32_t seq : {0u, 1u, 0x01020304u, 0xFFFFFFFFu}) {
    Encode(pkt, seq);
    EXPECT_EQ(DecodeHeader(pkt), seq);
  }
  // The buffer still holds the last number of the loop. 0xFFFFFFFF is a valid sequence number, so
  // failure has to be nullopt and not a special value.
  EXPECT_EQ(DecodeHeader(std::span(pkt).first(HeaderSize)), 0xFFFFFFFFu);  // no payload is still a packet
  EXPECT_EQ(DecodeHeader(std::span(pkt).first(HeaderSize - 1)), std::nullopt);
  pkt[3] = 'X';
  EXPECT_EQ(DecodeHeader(pkt), std::nullopt);
}

}  // namespace
}  // namespace proto
