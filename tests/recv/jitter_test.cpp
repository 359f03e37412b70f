#include "orvalcast-recv/jitter.h"

#include <gtest/gtest.h>

#include <vector>

#include "orvalcast-recv/stats.h"

namespace receiver {
namespace {

using Clock = JitterMeter::Clock;
using std::chrono::milliseconds;

std::vector<uint8_t> Packet(uint32_t seq, size_t frames) {
  std::vector<uint8_t> p = {'O', 'C', 'A', 'U', static_cast<uint8_t>(seq >> 24), static_cast<uint8_t>(seq >> 16),
                            static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
  p.resize(8 + frames * 4);
  return p;
}

// Each step: a sequence number and its arrival, in ms from the start; packets of
// 960 frames (20 ms). The expected values follow J += (|D| - J) / 16.
TEST(Jitter, FollowsTheRtpEstimator) {
  struct Arrival {
    uint32_t seq;
    int ms;
  };
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    std::optional<double> wantMs;
  };
  const uint32_t top = 0xFFFFFFFF;
  const Case cases[] = {
      {"one packet: nothing to compare", {{0, 0}}, std::nullopt},
      {"on time", {{0, 0}, {1, 20}, {2, 40}, {3, 60}}, 0.0},
      {"all late by the same amount is no jitter", {{10, 500}, {11, 520}, {12, 540}}, 0.0},
      {"one late packet", {{0, 0}, {1, 30}, {2, 40}}, 0.625 + (10 - 0.625) / 16},
      {"a gap keeps the schedule", {{0, 0}, {3, 60}, {4, 80}}, 0.0},
      {"reordered: the late one is measured against the one before it", {{0, 0}, {2, 40}, {1, 41}}, 21.0 / 16},
      {"across the wrap", {{top - 1, 0}, {top, 20}, {0, 40}, {1, 60}}, 0.0},
      {"burst", {{0, 0}, {1, 0}}, 20.0 / 16},
  };
  for (const auto& c : cases) {
    Stats s;
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    for (const auto& a : c.arrivals) (void)s.Add(Packet(a.seq, 960), t0 + milliseconds(a.ms));
    auto got = s.Jitter().Ms();
    ASSERT_EQ(got.has_value(), c.wantMs.has_value()) << c.name;
    if (got) {
      EXPECT_NEAR(*got, *c.wantMs, 1e-9) << c.name;
    }
  }
}

// Duplicates, packets without sound and a restarted stream must not read as
// packets arriving at the wrong time.
TEST(Jitter, SkipsWhatHasNoPlaceInTime) {
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  Stats s;
  (void)s.Add(Packet(100000, 960), t0);
  (void)s.Add(Packet(100001, 960), t0 + milliseconds(20));
  (void)s.Add(Packet(100001, 960), t0 + milliseconds(300));  // duplicate
  (void)s.Add(Packet(100002, 0), t0 + milliseconds(700));    // header only
  (void)s.Add(Packet(0, 960), t0 + milliseconds(5000));      // a new stream
  (void)s.Add(Packet(1, 960), t0 + milliseconds(5020));
  ASSERT_TRUE(s.Jitter().Ms());
  EXPECT_EQ(*s.Jitter().Ms(), 0.0);
  EXPECT_EQ(s.Sequence().Restarts(), 1u);

  // The frame count of each packet sets its length in time.
  Stats small;
  (void)small.Add(Packet(0, 48), t0);
  (void)small.Add(Packet(1, 48), t0 + milliseconds(1));
  EXPECT_NEAR(*small.Jitter().Ms(), 0.0, 1e-9);

  // Packets counted without an arrival time leave the jitter alone.
  Stats untimed;
  (void)untimed.Add(Packet(0, 960));
  (void)untimed.Add(Packet(1, 960));
  EXPECT_FALSE(untimed.Jitter().Ms());
}

}  // namespace
}  // namespace receiver
