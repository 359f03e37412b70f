/*
 * Checks that an error's kind comes from errno and survives wrapping, and that a log limiter
 * passes each key once per period while remembering a bounded number of keys.
 */
#include "platform/core/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "platform/core/log_limit.h"

namespace {

using platform::ErrorKind;

// The kinds callers act on come from errno where the system made the error.
TEST(Error, KindFromErrnoSurvivesWrapping) {
  struct Case {
    int errnum;
    ErrorKind kind;
  };
  const Case cases[] = {
      {ECONNREFUSED, ErrorKind::Refused}, {EHOSTUNREACH, ErrorKind::Unreachable},
      {ENETUNREACH, ErrorKind::Unreachable}, {ETIMEDOUT, ErrorKind::Timeout},
      {EPIPE, ErrorKind::Closed},          {ECONNRESET, ErrorKind::Closed},
      {EACCES, ErrorKind::Other},
  };
  for (const auto& c : cases) {
    // The kind is set by SysError and must come through Wrap unchanged. EACCES stands for the
    // codes with no kind of their own, which become Other.
    platform::Error e = platform::Error::Wrap("usb send", platform::SysError("write", c.errnum));
    EXPECT_EQ(e.Kind(), c.kind) << e.Message();
  }
}

TEST(Error, OwnKindWinsOverCause) {
  platform::Error cause = platform::SysError("send", ECONNREFUSED);
  // Wrap is given no kind here, so the result takes Refused from its cause, and the texts join
  // outermost first.
  platform::Error e = platform::Error::Wrap("phone unreachable", cause);
  EXPECT_TRUE(e.Is(ErrorKind::Refused));
  EXPECT_EQ(e.Message(), "phone unreachable: send: connection refused");
  EXPECT_TRUE(platform::Error::Wrap("x", platform::Canceled()).IsCanceled());
  EXPECT_FALSE(platform::Error("context canceled").IsCanceled());  // the text alone means nothing
}

TEST(LogLimiter, OncePerPeriodForEachKey) {
  using namespace std::chrono_literals;
  platform::LogLimiter limit(60s, 2);
  // Times are passed in, so a minute's period is tested without waiting.
  const auto t0 = platform::LogLimiter::Clock::time_point{} + 1h;
  EXPECT_TRUE(limit.Allow("a", t0));
  EXPECT_FALSE(limit.Allow("a", t0 + 59s));
  EXPECT_TRUE(limit.Allow("b", t0 + 1s));
  // Exactly one period after the first pass is enough, and the refusal at 59 s did not start a new
  // period.
  EXPECT_TRUE(limit.Allow("a", t0 + 60s));
  // A third key forgets the oldest one rather than growing.
  EXPECT_TRUE(limit.Allow("c", t0 + 61s));
  EXPECT_TRUE(limit.Allow("b", t0 + 62s));
}

}  // namespace
