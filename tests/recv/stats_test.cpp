/*
 * Checks the receiver's measurements: loss and order from sequence numbers, level and frequency
 * from samples, and lateness and gaps from arrival times. SequenceTracker and LevelMeter are first
 * tested alone, with bare numbers and raw PCM. Stats is then fed complete packets, header and
 * payload, and its counters are read after the last Add. Helpers build the input, so the expected
 * values can be worked out by hand from the tables.
 */
#include "orvalcast-recv/stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <vector>

namespace receiver {
namespace {

using Verdict = SequenceTracker::Verdict;

// Each row is one arrival order fed to a new tracker. A late packet takes back the loss counted
// for it: after 0, 2 one number is lost, and 1 brings that to zero and counts as reordered.
TEST(SequenceTracker, CountsLossesReordersDuplicatesAndRestarts) {
  struct Case {
    const char* name;
    std::vector<uint32_t> seqs;
    uint64_t lost, reordered, duplicates, restarts;
    uint32_t first, highest;
  };
  // The highest 32-bit number, after which the count goes on at 0. Distances have to be taken
  // modulo 2^32: from top to 1 is a step of 2, so one packet is missing, not four billion.
  const uint32_t top = 0xFFFFFFFF;
  // First() stays the number heard first, even when an older one follows: {2, 0} keeps 2, and the
  // range now spans 0 to 2 with 1 lost. Jumping from 0 to 70000 leaves 69999 numbers missing, and
  // the late 69999 lowers that to 69998. A restart moves First() to the new stream's start only in
  // the sense of a new count; the row "far behind" still expects 100000.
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
    EXPECT_EQ(t.Lost(), c.lost) << c.name;
    EXPECT_EQ(t.Reordered(), c.reordered) << c.name;
    EXPECT_EQ(t.Duplicates(), c.duplicates) << c.name;
    EXPECT_EQ(t.Restarts(), c.restarts) << c.name;
    EXPECT_EQ(t.First(), c.first) << c.name;
    EXPECT_EQ(t.Highest(), c.highest) << c.name;
  }
}

TEST(SequenceTracker, VerdictOfEachPacket) {
  SequenceTracker t;
  // One tracker runs through all steps, so their order matters. 7 is late the first time and a
  // duplicate the second; 4 is late although it lies before the first number. Late packets leave
  // the highest at 9, which is why 10 is in order. A number exactly Window behind the highest
  // counts as a restart, and 11 then continues from there.
  const std::vector<std::pair<uint32_t, Verdict>> steps = {
      {5, Verdict::First},  {6, Verdict::InOrder},   {9, Verdict::AfterGap},  {7, Verdict::Late},
      {7, Verdict::Duplicate}, {9, Verdict::Duplicate}, {4, Verdict::Late},   {5, Verdict::Duplicate},
      {10, Verdict::InOrder}, {10 + SequenceTracker::Window, Verdict::AfterGap}, {10, Verdict::Restart},
      {11, Verdict::InOrder},
  };
  for (const auto& [seq, want] : steps) EXPECT_EQ(t.Add(seq), want) << "seq " << seq;
}

std::vector<uint32_t> Seqs(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v;
  // Both ends are included. An upper end of 0xFFFFFFFF would never stop the loop, because s wraps
  // to 0 and stays within the limit.
  for (uint32_t s = from; s <= to; ++s) v.push_back(s);
  return v;
}

// Keeps the order of arrival. In the calls below, {2} is a list holding the one number 2, not a
// vector of two zeros.
std::vector<uint32_t> Join(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// A sender that starts over counts from 0 again: that is a new stream, its packets
// new sound, not a run of duplicates.
TEST(SequenceTracker, RestartsLossAndLongestGap) {
  struct Case {
    const char* name;
    std::vector<uint32_t> seqs;
    uint64_t restarts, duplicates, lost, received;
    double lossPercent;
    uint64_t longestGap;
  };
  // The percentage is lost / (lost + received), with duplicates in neither: {0, 1, 4} loses 2 of
  // 5, which is 40. Loss from before a restart stays in the sum: 10 lost and 195 received give 10
  // / 205. The longest gap can shrink: after 0, 5 it is 4, then 2 arrives and leaves 1 alone and 3
  // to 4, so it is 2.
  const Case cases[] = {
      {"sender starts over after 112 packets", Join({Seqs(0, 111), Seqs(0, 9)}), 1, 0, 0, 122, 0, 0},
      {"starts over, its first packets lost", Join({Seqs(0, 111), Seqs(3, 5)}), 1, 0, 0, 115, 0, 0},
      {"starts over twice", Join({Seqs(0, 99), Seqs(0, 99), Seqs(0, 99)}), 2, 0, 0, 300, 0, 0},
      {"a repeat within reordering reach stays a duplicate", Join({Seqs(0, 9), {2}}), 0, 1, 0, 10, 0, 0},
      {"a late packet near 0 that fills its gap", Join({{0, 1}, Seqs(3, 99), {2}}), 0, 0, 0, 100, 0, 0},
      {"an old repeat far from 0 is a duplicate", Join({Seqs(5000, 5200), {5050}}), 0, 1, 0, 201, 0, 0},
      {"loss in percent", {0, 1, 4}, 0, 0, 2, 3, 40, 2},
      {"longest of two gaps", {0, 5, 6, 9}, 0, 0, 6, 4, 60, 4},
      {"a late packet splits its gap", {0, 5, 2}, 0, 0, 3, 3, 50, 2},
      {"a filled gap is no gap", {0, 2, 1}, 0, 0, 0, 3, 0, 0},
      {"the gap before a restart stays", Join({{0}, Seqs(11, 200), Seqs(0, 3)}), 1, 0, 10, 195, 100.0 * 10 / 205, 10},
      {"gap before the first packet heard", {5, 1}, 0, 0, 3, 2, 60, 3},
  };
  for (const auto& c : cases) {
    SequenceTracker t;
    for (uint32_t s : c.seqs) t.Add(s);
    EXPECT_EQ(t.Restarts(), c.restarts) << c.name;
    EXPECT_EQ(t.Duplicates(), c.duplicates) << c.name;
    EXPECT_EQ(t.Lost(), c.lost) << c.name;
    EXPECT_EQ(t.Received(), c.received) << c.name;
    EXPECT_NEAR(t.LossPercent(), c.lossPercent, 1e-9) << c.name;
    EXPECT_EQ(t.LongestGap(), c.longestGap) << c.name;
  }
}

TEST(SequenceTracker, ManyGapsKeepTheLongest) {
  // More gaps than are followed one by one: the oldest are settled, not forgotten.
  SequenceTracker t;
  // The long gap comes first so that the 200 short ones push it out of the individually followed
  // gaps. Its length must survive that, and the loss must still add up: 7 + 200 = 207.
  uint32_t seq = 0;
  t.Add(seq);
  seq += 8;  // a gap of 7 first
  t.Add(seq);
  for (int i = 0; i < 200; ++i) {
    seq += 2;  // then 200 gaps of 1
    t.Add(seq);
  }
  EXPECT_EQ(t.LongestGap(), 7u);
  EXPECT_EQ(t.Lost(), 207u);
}

TEST(SequenceTracker, NothingBeforeTheFirstPacket) {
  SequenceTracker t;
  EXPECT_FALSE(t.Started());
  EXPECT_EQ(t.Lost(), 0u);
}

// Interleaved stereo s16le from per-frame sample pairs.
std::vector<uint8_t> Pcm(const std::vector<std::pair<int, int>>& frames) {
  std::vector<uint8_t> out;
  for (auto [l, r] : frames) {
    for (int s : {l, r}) {
      // Low byte first, and the masks also work for negative samples: -3 becomes FD FF.
      out.push_back(static_cast<uint8_t>(s & 0xFF));
      out.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
    }
  }
  return out;
}

// The amplitude is in sample steps, 32767 being full scale. Without rightHz the right channel is
// silent.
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
  // The second is 192000 bytes, exactly 50 pieces of 3840, so subspan never reaches past the end.
  // Another piece size must divide the total as well. The frequency has to come out right across
  // the cuts, so the meter must carry its state from one Add to the next.
  for (size_t off = 0; off < all.size(); off += 3840) m.Add(std::span(all).subspan(off, 3840));
  EXPECT_EQ(m.Frames(), static_cast<uint64_t>(proto::SampleRate));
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
  // Levels are relative to 32768, so 16384 is 20 * log10(0.5) = -6.02 dB. Silence has no finite
  // level in decibels and gives an empty value instead of a number. The peak of -32768 is 32768,
  // which a 16-bit sample could not hold.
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
    // Constant samples and single frames never complete a cycle, so the frequency reads 0.
    EXPECT_EQ(m.FrequencyHz(0), 0) << c.name;
  }
}

TEST(LevelMeter, IgnoresTrailingPartialFrameAndFaintNoise) {
  LevelMeter m;
  auto pcm = Pcm({{100, 100}, {-100, -100}});
  // Makes 9 bytes: two whole frames of 4 and one byte over, which must not count as a frame.
  pcm.push_back(0x7F);  // half of a sample
  m.Add(pcm);
  EXPECT_EQ(m.Frames(), 2u);
  // Noise of a few steps around zero is not a tone.
  LevelMeter faint;
  std::vector<std::pair<int, int>> dither;
  // The sign flips with each frame, so counting zero crossings without a threshold would report
  // 24000 Hz.
  for (int i = 0; i < 4800; ++i) dither.emplace_back(i % 2 ? 3 : -3, 0);
  faint.Add(Pcm(dither));
  EXPECT_EQ(faint.FrequencyHz(0), 0);
}

// The payload may have any length; an empty one gives a packet that is a header alone.
std::vector<uint8_t> Packet(uint32_t seq, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p(proto::HeaderSize + payload.size());
  proto::Encode(p, seq);
  std::copy(payload.begin(), payload.end(), p.begin() + proto::HeaderSize);
  return p;
}

// Packets of 960 frames (20 ms); each arrives at the given ms. A packet is late
// when it arrives more than two packet times (40 ms) after its slot.
TEST(Stats, LatePackets) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, double>> arrivals;
    uint64_t late;
  };
  std::vector<std::pair<uint32_t, double>> slowClock;
  // The lag grows by 0.01 ms per packet and ends near 50 ms, past the 40 ms limit. That none is
  // late means the slots have to give way slowly to a steady drift.
  for (uint32_t i = 0; i < 5000; ++i) slowClock.emplace_back(i, i * 20.01);  // 0.05 % slow: 50 ms behind at the end
  std::vector<std::pair<uint32_t, double>> tooSlow;
  for (uint32_t i = 0; i < 5000; ++i) tooSlow.emplace_back(i, i * 20.1);  // 0.5 %: falls behind, late again and again
  // Slots follow the sequence numbers: packet 2 is due at 40 ms, so 80 ms is just in time and 81
  // ms is late. After a stall, packet 2 at 500 ms is late but packet 3 at 501 ms is not, so a late
  // packet moves the slots after it. That also keeps the far too slow clock at 9 late packets
  // instead of thousands.
  const Case cases[] = {
      {"on time", {{0, 0}, {1, 20}, {2, 40}}, 0},
      {"exactly two packet times after its slot", {{0, 0}, {1, 20}, {2, 80}}, 0},
      {"just over two packet times", {{0, 0}, {1, 20}, {2, 81}}, 1},
      {"reordered by one", {{0, 0}, {2, 40}, {1, 41}}, 0},
      {"a stall, then a burst that catches up", {{0, 0}, {1, 20}, {2, 500}, {3, 501}, {4, 502}, {5, 520}, {6, 540}}, 1},
      {"a lost packet does not move the slots", {{0, 0}, {2, 40}, {3, 60}}, 0},
      {"early packets are never late", {{0, 100}, {1, 101}, {2, 102}}, 0},
      {"a sender clock a little slow", slowClock, 0},
      {"a sender clock far too slow", tooSlow, 9},
  };
  for (const auto& c : cases) {
    Stats s;
    const auto t0 = JitterMeter::Clock::time_point{};
    for (auto [seq, ms] : c.arrivals) {
      (void)s.Add(Packet(seq, std::vector<uint8_t>(960 * proto::FrameSize)),
                  t0 + std::chrono::duration_cast<JitterMeter::Clock::duration>(std::chrono::duration<double, std::milli>(ms)));
    }
    EXPECT_EQ(s.Late(), c.late) << c.name;
  }
}

TEST(Stats, LongestGapInMilliseconds) {
  Stats s;
  const std::vector<uint8_t> twentyMs(960 * proto::FrameSize);
  // From 1 to 5 the numbers 2, 3 and 4 are missing: three packets of 20 ms, or 60 ms. No arrival
  // times are given, so the length comes from the numbers and the packet size.
  for (uint32_t seq : {0u, 1u, 5u, 6u}) (void)s.Add(Packet(seq, twentyMs));
  EXPECT_EQ(s.Sequence().LongestGap(), 3u);
  EXPECT_DOUBLE_EQ(s.LongestGapMs(), 60.0);
}

TEST(Stats, ARestartsSilenceCountsAsAGap) {
  using Ms = std::chrono::duration<double, std::milli>;
  const auto at = [](double ms) {
    return JitterMeter::Clock::time_point{} + std::chrono::duration_cast<JitterMeter::Clock::duration>(Ms(ms));
  };
  const std::vector<uint8_t> twentyMs(960 * proto::FrameSize);
  struct Case {
    const char* name;
    double restartAt;  // ms; the first stream's packets 0..9 came at 0, 20, .. 180 ms
    uint64_t silenceFrames, longestGap;
  } cases[] = {
      {"a second between the streams", 1200, 48000, 50},
      {"straight on: no silence", 200, 0, 0},
      {"in a burst: no silence", 180, 0, 0},
  };
  for (const auto& c : cases) {
    Stats s;
    for (uint32_t seq = 0; seq < 10; ++seq) (void)s.Add(Packet(seq, twentyMs), at(seq * 20.0));
    // Number 0 after 0 to 9 already counts as a restart, while 2 after the same ten packets is a
    // duplicate in the table further up.
    EXPECT_EQ(s.Add(Packet(0, twentyMs), at(c.restartAt)), SequenceTracker::Verdict::Restart) << c.name;
    EXPECT_EQ(s.RestartSilenceFrames(), c.silenceFrames) << c.name;
    EXPECT_EQ(s.LongestGap(), c.longestGap) << c.name;
    EXPECT_DOUBLE_EQ(s.LongestGapMs(), c.longestGap * 20.0) << c.name;
    // The silence belongs to Stats alone: its LongestGap() includes it, the tracker's does not.
    EXPECT_EQ(s.Sequence().LongestGap(), 0u) << "no number was lost: " << c.name;
  }
}

TEST(Stats, MalformedPacketsAreSetAside) {
  Stats s;
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {'O', 'C', 'A', 'U', 0, 0, 0},                 // one byte short of a header
      {'O', 'C', 'R', 'G', 1, 0xC3, 0x50, 0},        // a register datagram
      {'o', 'c', 'a', 'u', 0, 0, 0, 0, 1, 2, 3, 4},  // magic is case-sensitive
  };
  // A refused datagram yields no verdict and adds to Malformed() alone; it must not start the
  // sequence, or junk could set the first number.
  for (const auto& p : bad) EXPECT_FALSE(s.Add(p).has_value());
  EXPECT_EQ(s.Malformed(), bad.size());
  EXPECT_EQ(s.Packets(), 0u);
  EXPECT_FALSE(s.Sequence().Started());
}

TEST(Stats, CountsPacketsBytesAndPayloadSizes) {
  Stats s;
  const auto loud = Pcm({{16384, 16384}});
  EXPECT_EQ(s.Add(Packet(0, loud)), Verdict::First);
  EXPECT_EQ(s.Add(Packet(1, Pcm({{0, 0}, {0, 0}}))), Verdict::InOrder);
  EXPECT_EQ(s.Add(Packet(1, Pcm({{0, 0}, {0, 0}}))), Verdict::Duplicate);
  EXPECT_EQ(s.Add(Packet(2, {})), Verdict::InOrder);  // a header alone is a packet too
  EXPECT_EQ(s.Packets(), 4u);
  // Headers of 8 bytes are included, and so is the duplicate: 12 + 16 + 16 + 8 = 52. The payload
  // sizes leave the header out, so the bare header sets the minimum to 0.
  EXPECT_EQ(s.Bytes(), 12u + 16 + 16 + 8);
  EXPECT_EQ(s.PayloadMin(), 0u);
  EXPECT_EQ(s.PayloadMax(), 8u);
  // The duplicate's sound is not counted twice.
  EXPECT_EQ(s.Level().Frames(), 3u);
}

}  // namespace
}  // namespace receiver
