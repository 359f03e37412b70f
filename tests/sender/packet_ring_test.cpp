#include "sender/packet_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace sender {
namespace {

// Writes the next n bytes of a counting byte stream into the ring's read targets,
// as readv would, and commits them.
size_t Feed(PacketRing& ring, uint8_t& next, size_t n) {
  auto targets = ring.ReadTargets();
  size_t left = n;
  for (const iovec& t : targets) {
    size_t k = std::min(left, t.iov_len);
    for (size_t i = 0; i < k; ++i) static_cast<uint8_t*>(t.iov_base)[i] = next++;
    left -= k;
    if (left == 0) break;
  }
  EXPECT_EQ(left, 0u) << "read larger than the ring offers";
  return ring.Commit(n);
}

TEST(PacketRing, PayloadsStayContiguousAcrossPartialReadsAndWrapAround) {
  auto made = PacketRing::New(3);  // 12-byte payloads, 20-byte packets
  ASSERT_TRUE(made.ok());
  PacketRing& ring = made.value();
  ASSERT_EQ(ring.PayloadSize(), 12u);
  ASSERT_EQ(ring.PacketSize(), 20u);

  uint8_t next = 0;
  uint8_t expect = 0;
  size_t checked = 0;
  // Reads of awkward sizes: partial payloads, several at once, the whole ring.
  const size_t reads[] = {5, 7, 30, 18, 12, 1, 11, 12 * PacketRing::MaxSlots, 100, 3};
  for (size_t n : reads) {
    auto targets = ring.ReadTargets();
    size_t room = 0;
    for (const iovec& t : targets) room += t.iov_len;
    n = std::min(n, room);
    size_t ready = Feed(ring, next, n);
    for (size_t i = 0; i < ready; ++i) {
      auto pkt = ring.Packet(i);
      ASSERT_EQ(pkt.size(), 20u);
      for (size_t b = 8; b < 20; ++b) ASSERT_EQ(pkt[b], expect++) << "packet " << i << " byte " << b;
      checked += 12;
    }
    ring.release(ready);
  }
  EXPECT_GT(checked, 12 * PacketRing::MaxSlots);  // the reads wrapped the ring
}

TEST(PacketRing, LargePacketsGetOneSlotAndAbsurdSizesFail) {
  auto big = PacketRing::New(16382);  // 65536-byte packets
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->ReadTargets().size(), 1u);
  auto dflt = PacketRing::New(960);
  ASSERT_TRUE(dflt.ok());
  EXPECT_EQ(dflt->ReadTargets().size(), 16u);  // 16 x 3848 bytes fit one 64 KiB send

  EXPECT_FALSE(PacketRing::New(0).ok());
  EXPECT_FALSE(PacketRing::New(INT64_MAX / 2).ok());
}

}  // namespace
}  // namespace sender
