/*
 * Checks the two-byte length prefix that separates packets on a byte stream, and the FrameReader
 * that takes them apart again. Framed builds the stream with PutFrameLength, and Split plays the
 * socket: it fills Space, reports the bytes with Commit and drains Next after each read. The
 * packets must come out the same however the reads fall.
 */
#include "proto/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "proto/packet.h"

namespace proto {
namespace {

TEST(FrameLength, BigEndianPrefix) {
  struct Case {
    uint16_t len;
    uint8_t hi, lo;
  };
  const Case cases[] = {
      {3848, 0x0F, 0x08},   // the default 20 ms packet
      {65532, 0xFF, 0xFC},  // the largest whole number of frames that still fits
      {static_cast<uint16_t>(MaxFrame), 0xFF, 0xFF},
      {8, 0x00, 0x08},
      {256, 0x01, 0x00},
  };
  for (const auto& c : cases) {
    uint8_t out[FrameLengthSize] = {0, 0};
    PutFrameLength(out, c.len);
    EXPECT_EQ(out[0], c.hi) << c.len;
    EXPECT_EQ(out[1], c.lo) << c.len;
    EXPECT_EQ(FrameLength(out), c.len);
  }
  EXPECT_EQ(PacketSize(960), 3848u);
}

// Frames the packets as the sender writes them.
std::vector<uint8_t> Framed(const std::vector<std::vector<uint8_t>>& packets) {
  // The prefix has 16 bits and counts the payload only, so a packet may hold at most MaxFrame
  // bytes; the cast below would cut a larger size.
  std::vector<uint8_t> out;
  for (const auto& p : packets) {
    uint8_t len[FrameLengthSize];
    PutFrameLength(len, static_cast<uint16_t>(p.size()));
    out.insert(out.end(), len, len + FrameLengthSize);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Feeds stream in reads of at most chunk bytes and collects the packets.
std::vector<std::vector<uint8_t>> Split(const std::vector<uint8_t>& stream, size_t chunk, FrameReader& r) {
  std::vector<std::vector<uint8_t>> got;
  for (size_t off = 0; off < stream.size();) {
    auto space = r.Space();
    // The reader decides how much it can take, so n may be less than chunk. Next is drained after
    // each Commit, and Space must then offer room again, or this loop would not advance.
    const size_t n = std::min({chunk, space.size(), stream.size() - off});
    std::memcpy(space.data(), stream.data() + off, n);
    r.Commit(n);
    off += n;
    while (auto p = r.Next()) got.emplace_back(p->begin(), p->end());
  }
  return got;
}

TEST(FrameReader, PacketsComeOutWholeWhateverTheReadSizes) {
  std::vector<uint8_t> big(MaxFrame);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  // The empty packet must come out as a packet, not as the end of the stream. The largest one
  // comes twice, so the reader has to make room for it again after other frames.
  const std::vector<std::vector<uint8_t>> packets = {
      {'O', 'C', 'A', 'U', 0, 0, 0, 0, 1, 2, 3, 4}, {}, std::vector<uint8_t>(3848, 0x5A), big, {9}, big};
  const auto stream = Framed(packets);
  ASSERT_EQ(stream[0], 0);
  ASSERT_EQ(stream[1], 12);  // the length first, big-endian
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{3850}, size_t{65537}, size_t{200000}}) {
    FrameReader r;
    EXPECT_EQ(Split(stream, chunk, r), packets) << "reads of " << chunk;
    EXPECT_EQ(r.Pending(), 0u);
  }
}

TEST(FrameReader, HoldsAnUnfinishedFrame) {
  FrameReader r;
  const auto stream = Framed({{1, 2, 3, 4, 5}});
  auto got = Split(std::vector<uint8_t>(stream.begin(), stream.end() - 1), 100, r);
  EXPECT_TRUE(got.empty());
  // Pending counts the prefix too: 6 of the 7 bytes were fed.
  EXPECT_EQ(r.Pending(), stream.size() - 1);
  // A lone first length byte is not a frame either.
  FrameReader one;
  Split({0x00}, 1, one);
  EXPECT_FALSE(one.Next().has_value());
  EXPECT_EQ(one.Pending(), 1u);
}

}  // namespace
}  // namespace proto
