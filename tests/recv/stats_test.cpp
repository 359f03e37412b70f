#include "orvalcast-recv/stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <vector>

namespace receiver {
namespace {

using Verdict = SequenceTracker::Verdict;

TEST(SequenceTracker, CountsLossesReordersDuplicatesAndRestarts) {
  struct Case {
    const char* name;
    std::vector<uint32_t> seqs;
    uint64_t lost, reordered, duplicates, restarts;
    uint32_t first, highest;
  };
  const uint32_t top = 0xFFFFFFFF;
  const Case cases[] = {
      {"in order", {0, 1, 2, 3, 4}, 0, 0, 0, 0, 0, 4},
      {"gap", {0, 1, 4}, 2, 0, 0, 0, 0, 4},
      {"late packet fills its gap", {0, 2, 1}, 0, 1, 0, 0, 0, 2},
      {"two late packets", {0, 3, 2, 1, 4}, 0, 2, 0, 0, 0, 4},
      {"repeat of the newest and of an old one", {0, 1, 1, 0}, 0, 0, 2, 0, 0, 1},
      {"repeat of a late packet", {0, 2, 1, 1}, 0, 1, 1, 0, 0, 2},
      {"wraps in order", {top - 1, top, 0, 1}, 0, 0, 0, 0, top - 1, 1},
      {"gap across the wrap", {top, 1}, 1, 0, 0, 0, top, 1},
      {"reorder across the wrap", {top, 1, 0}, 0, 1, 0, 0, top, 1},
      {"duplicate across the wrap", {top, 0, top}, 0, 0, 1, 0, top, 0},
      {"older than the first one", {2, 0}, 1, 1, 0, 0, 2, 2},
      {"older than the first one, gap filled later", {2, 0, 1}, 0, 2, 0, 0, 2, 2},
      {"far behind: a new stream", {100000, 100001, 0, 1}, 0, 0, 0, 1, 100000, 1},
      {"gap wider than the window, then a late one", {0, 70000, 69999}, 69998, 1, 0, 0, 0, 70000},
      {"late one after the window slid", {0, 1, 65537, 2}, 65534, 1, 0, 0, 0, 65537},
  };
  for (const auto& c : cases) {
    SequenceTracker t;
    for (uint32_t s : c.seqs) t.Add(s);
    EXPECT_EQ(t.lost(), c.lost) << c.name;
    EXPECT_EQ(t.reordered(), c.reordered) << c.name;
    EXPECT_EQ(t.duplicates(), c.duplicates) << c.name;
    EXPECT_EQ(t.restarts(), c.restarts) << c.name;
    EXPECT_EQ(t.first(), c.first) << c.name;
    EXPECT_EQ(t.highest(), c.highest) << c.name;
  }
}

TEST(SequenceTracker, VerdictOfEachPacket) {
  SequenceTracker t;
  const std::vector<std::pair<uint32_t, Verdict>> steps = {
      {5, Verdict::First},  {6, Verdict::InOrder},   {9, Verdict::AfterGap},  {7, Verdict::Late},
      {7, Verdict::Duplicate}, {9, Verdict::Duplicate}, {4, Verdict::Late},   {5, Verdict::Duplicate},
      {10, Verdict::InOrder}, {10 + SequenceTracker::Window, Verdict::AfterGap}, {10, Verdict::Restart},
      {11, Verdict::InOrder},
  };
  for (const auto& [seq, want] : steps) EXPECT_EQ(t.Add(seq), want) << "seq " << seq;
}

TEST(SequenceTracker, NothingBeforeTheFirstPacket) {
  SequenceTracker t;
  EXPECT_FALSE(t.started());
  EXPECT_EQ(t.lost(), 0u);
}

// Interleaved stereo s16le from per-frame sample pairs.
std::vector<uint8_t> Pcm(const std::vector<std::pair<int, int>>& frames) {
  std::vector<uint8_t> out;
  for (auto [l, r] : frames) {
    for (int s : {l, r}) {
      out.push_back(static_cast<uint8_t>(s & 0xFF));
      out.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
    }
  }
  return out;
}

std::vector<std::pair<int, int>> Sine(double hz, double amplitude, int frames, double rightHz = 0) {
  std::vector<std::pair<int, int>> v;
  for (int i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / proto::SampleRate;
    v.emplace_back(static_cast<int>(std::lround(amplitude * std::sin(2 * M_PI * hz * t))),
                   rightHz > 0 ? static_cast<int>(std::lround(amplitude * std::sin(2 * M_PI * rightHz * t))) : 0);
  }
  return v;
}

TEST(LevelMeter, LevelPeakAndFrequencyPerChannel) {
  LevelMeter m;
  // One second in 20 ms pieces, as packets bring it.
  const auto all = Pcm(Sine(1000, 32767, proto::SampleRate, 440));
  for (size_t off = 0; off < all.size(); off += 3840) m.Add(std::span(all).subspan(off, 3840));
  EXPECT_EQ(m.frames(), static_cast<uint64_t>(proto::SampleRate));
  EXPECT_NEAR(*m.RmsDbfs(0), -3.01, 0.01);  // a full-scale sine
  EXPECT_NEAR(*m.RmsDbfs(1), -3.01, 0.01);
  EXPECT_EQ(m.Peak(0), 32767);
  EXPECT_NEAR(m.FrequencyHz(0), 1000, 2);
  EXPECT_NEAR(m.FrequencyHz(1), 440, 2);
}

TEST(LevelMeter, ConstantsSilenceAndExtremes) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> frames;
    std::optional<double> leftDb, rightDb;
    int leftPeak, rightPeak;
  };
  const Case cases[] = {
      {"half scale", {{16384, -16384}, {16384, -16384}}, -6.02, -6.02, 16384, 16384},
      {"most negative sample", {{-32768, 0}}, 0.0, std::nullopt, 32768, 0},
      {"silence", {{0, 0}, {0, 0}}, std::nullopt, std::nullopt, 0, 0},
      {"one channel silent", {{1000, 0}}, 20 * std::log10(1000.0 / 32768), std::nullopt, 1000, 0},
  };
  for (const auto& c : cases) {
    LevelMeter m;
    m.Add(Pcm(c.frames));
    for (auto [ch, want] : {std::pair{0, c.leftDb}, std::pair{1, c.rightDb}}) {
      auto got = m.RmsDbfs(ch);
      ASSERT_EQ(got.has_value(), want.has_value()) << c.name << " ch " << ch;
      if (want) {
        EXPECT_NEAR(*got, *want, 0.01) << c.name << " ch " << ch;
      }
    }
    EXPECT_EQ(m.Peak(0), c.leftPeak) << c.name;
    EXPECT_EQ(m.Peak(1), c.rightPeak) << c.name;
    EXPECT_EQ(m.FrequencyHz(0), 0) << c.name;
  }
}

TEST(LevelMeter, IgnoresTrailingPartialFrameAndFaintNoise) {
  LevelMeter m;
  auto pcm = Pcm({{100, 100}, {-100, -100}});
  pcm.push_back(0x7F);  // half of a sample
  m.Add(pcm);
  EXPECT_EQ(m.frames(), 2u);
  // Noise of a few steps around zero is not a tone.
  LevelMeter faint;
  std::vector<std::pair<int, int>> dither;
  for (int i = 0; i < 4800; ++i) dither.emplace_back(i % 2 ? 3 : -3, 0);
  faint.Add(Pcm(dither));
  EXPECT_EQ(faint.FrequencyHz(0), 0);
}

std::vector<uint8_t> Packet(uint32_t seq, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p(proto::HeaderSize + payload.size());
  proto::Encode(p, seq);
  std::copy(payload.begin(), payload.end(), p.begin() + proto::HeaderSize);
  return p;
}

TEST(Stats, MalformedPacketsAreSetAside) {
  Stats s;
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {'O', 'C', 'A', 'U', 0, 0, 0},                 // one byte short of a header
      {'O', 'C', 'R', 'G', 1, 0xC3, 0x50, 0},        // a register datagram
      {'o', 'c', 'a', 'u', 0, 0, 0, 0, 1, 2, 3, 4},  // magic is case-sensitive
  };
  for (const auto& p : bad) EXPECT_FALSE(s.Add(p).has_value());
  EXPECT_EQ(s.malformed(), bad.size());
  EXPECT_EQ(s.packets(), 0u);
  EXPECT_FALSE(s.sequence().started());
}

TEST(Stats, CountsPacketsBytesAndPayloadSizes) {
  Stats s;
  const auto loud = Pcm({{16384, 16384}});
  EXPECT_EQ(s.Add(Packet(0, loud)), Verdict::First);
  EXPECT_EQ(s.Add(Packet(1, Pcm({{0, 0}, {0, 0}}))), Verdict::InOrder);
  EXPECT_EQ(s.Add(Packet(1, Pcm({{0, 0}, {0, 0}}))), Verdict::Duplicate);
  EXPECT_EQ(s.Add(Packet(2, {})), Verdict::InOrder);  // a header alone is a packet too
  EXPECT_EQ(s.packets(), 4u);
  EXPECT_EQ(s.bytes(), 12u + 16 + 16 + 8);
  EXPECT_EQ(s.payloadMin(), 0u);
  EXPECT_EQ(s.payloadMax(), 8u);
  // The duplicate's sound is not counted twice.
  EXPECT_EQ(s.level().frames(), 3u);
}

}  // namespace
}  // namespace receiver
