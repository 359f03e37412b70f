#include "sender/stream_report.h"

#include <gtest/gtest.h>

#include "support/log_pipe.h"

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

// The line for a stream that ended: the phone's app closed while the phone is still
// there is its own line, for a port refused at once too; every other end says
// "stream error:" with the error.
TEST(StreamErrorReport, AnAppThatClosedIsNotAPhoneThatIsGone) {
  using platform::Error;
  using platform::ErrorKind;
  const Error closed("the app on 10.77.0.2 closed its port (the phone is still there)", ErrorKind::PortClosed);
  const Error refused = platform::SysError("write", ECONNREFUSED);
  struct Case {
    const char* name;
    Error ended;
    std::string want;
  } cases[] = {
      {"closed on a present phone", Error::Wrap("phone unreachable", closed, ErrorKind::PeerGone),
       "WiFi: the app on 10.77.0.2 closed its port (the phone is still there)"},
      {"refused at once by a present phone",
       Error::Wrap("phone unreachable", closed, ErrorKind::PeerGone).As(ErrorKind::Refused),
       "WiFi: the app on 10.77.0.2 closed its port (the phone is still there)"},
      {"refused by a phone that does not answer", Error::Wrap("phone unreachable", refused, ErrorKind::PeerGone),
       "WiFi: stream error: phone unreachable: write: connection refused"},
      {"a phone that left",
       Error::Wrap("phone unreachable", Error("no answer to presence probes for 3 s", ErrorKind::Unreachable),
                   ErrorKind::PeerGone),
       "WiFi: stream error: phone unreachable: no answer to presence probes for 3 s"},
  };
  for (const auto& c : cases) {
    LogPipe log;
    StreamErrorReport report("WiFi");
    report.Ended(c.ended);
    EXPECT_EQ(log.Take(), std::vector<std::string>{c.want}) << c.name;
  }
}

}  // namespace
}  // namespace sender
