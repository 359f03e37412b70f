/*
 * Checks the receiver's own FrameReader with streams framed by hand, so the result does not depend
 * on the sender's framing code. Split repeats the receive loop: ask for Space, copy at most that
 * much, Commit it, then call Next until it has nothing more.
 */
#include "orvalcast-recv/frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace receiver {
namespace {

std::vector<uint8_t> Framed(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<uint8_t> out;
  for (const auto& p : packets) {
    // High byte first: 3848 becomes 0x0F, 0x08. Sizes above 65535 do not fit the two bytes.
    out.push_back(static_cast<uint8_t>(p.size() >> 8));
    out.push_back(static_cast<uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Feeds stream in reads of at most chunk bytes and collects the packets.
std::vector<std::vector<uint8_t>> Split(const std::vector<uint8_t>& stream, size_t chunk, FrameReader& r) {
  std::vector<std::vector<uint8_t>> got;
  for (size_t off = 0; off < stream.size();) {
    auto space = r.Space();
    const size_t n = std::min({chunk, space.size(), stream.size() - off});
    std::memcpy(space.data(), stream.data() + off, n);
    r.Commit(n);
    off += n;
    while (auto p = r.Next()) got.emplace_back(p->begin(), p->end());
  }
  return got;
}

TEST(FrameReader, PacketsComeOutWholeWhateverTheReadSizes) {
  // A pattern instead of one repeated value, so that bytes shifted by a wrong offset show up.
  std::vector<uint8_t> big(65535);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  const std::vector<std::vector<uint8_t>> packets = {
      {'O', 'C', 'A', 'U', 0, 0, 0, 0, 1, 2, 3, 4}, {}, std::vector<uint8_t>(3848, 0x5A), big, {9}, big};
  const auto stream = Framed(packets);
  // 3850 and 65537 are exactly one frame with its prefix, for the 3848-byte and the largest
  // packet. 200000 exceeds the whole stream, so there Space sets the limit.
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
  EXPECT_EQ(r.Pending(), stream.size() - 1);
  // A lone first length byte is not a frame either.
  FrameReader one;
  Split({0x00}, 1, one);
  EXPECT_FALSE(one.Next().has_value());
  EXPECT_EQ(one.Pending(), 1u);
}

}  // namespace
}  // namespace receiver
