#include "orvalcast-recv/live_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace receiver {
namespace {

std::vector<uint8_t> Packet(uint32_t seq, int16_t left, int16_t right, size_t frames) {
  std::vector<uint8_t> p = {'O', 'C', 'A', 'U', 0, 0, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
  for (size_t i = 0; i < frames; ++i) {
    for (int16_t s : {left, right}) {
      p.push_back(static_cast<uint8_t>(s));
      p.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    }
  }
  return p;
}

TEST(LiveLine, Format) {
  Stats none;
  EXPECT_EQ(LiveLine::Format(none, LevelMeter()), "0 packets, 0 lost, 0 reordered, jitter -, level -");

  Stats s;
  LevelMeter lastSecond;
  const auto t0 = JitterMeter::Clock::time_point{};
  // Packet 3 on time, packet 2 a millisecond after it: |D| = 21 ms, J = 21/16 ms.
  const std::pair<uint32_t, int> arrivals[] = {{0, 0}, {3, 60}, {2, 61}};
  for (auto [seq, ms] : arrivals) {
    // Full scale on the left (RMS at 0 dBFS), silence on the right.
    auto p = Packet(seq, seq % 2 ? -32768 : 32767, 0, 960);
    (void)s.Add(p, t0 + std::chrono::milliseconds(ms));
    lastSecond.Add(std::span<const uint8_t>(p).subspan(8));
  }
  EXPECT_EQ(LiveLine::Format(s, lastSecond), "3 packets, 1 lost, 1 reordered, jitter 1.31 ms, level L -0.0 R silent dBFS");

  // A stall says how long it has lasted, once a second without a packet has passed.
  using std::chrono::milliseconds;
  const std::pair<milliseconds, std::string> stalls[] = {
      {milliseconds(20), ""},
      {milliseconds(999), ""},
      {milliseconds(1000), "; no packet for 1.0 s"},
      {milliseconds(12345), "; no packet for 12.3 s"},
  };
  for (const auto& [since, tail] : stalls) {
    EXPECT_EQ(LiveLine::Format(s, LevelMeter(), since), "3 packets, 1 lost, 1 reordered, jitter 1.31 ms, level -" + tail)
        << since.count();
  }
}

}  // namespace
}  // namespace receiver
