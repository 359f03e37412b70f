#include "sender/stream_report.h"

#include <gtest/gtest.h>

namespace sender {
namespace {

using namespace std::chrono_literals;
using Clock = CaptureFailures::Clock;

const char* why = "capture: parec exited: exit status 1: Stream error: No such entity";

TEST(CaptureFailures, OneLineAtMostEveryTenSecondsWithTheEndsSinceTheLast) {
  CaptureFailures f;
  const auto t0 = Clock::now();
  // The first end is said at once, as it is.
  EXPECT_EQ(f.Ended("WiFi", why, t0), std::string("WiFi: stream error: ") + why);
  // A phone that keeps registering: an end every second is counted, not said.
  for (int i = 1; i < 10; ++i) EXPECT_FALSE(f.Ended("WiFi", why, t0 + i * 1s)) << i;
  // Ten seconds on, the line says how many ended so since the last one.
  EXPECT_EQ(f.Ended("WiFi", why, t0 + 10s),
            std::string("WiFi: stream error: ") + why + " (10 streams ended this way since the last such line)");
  // After a quiet spell, a single end is said plainly again.
  EXPECT_EQ(f.Ended("USB", why, t0 + 60s), std::string("USB: stream error: ") + why);
}

}  // namespace
}  // namespace sender
