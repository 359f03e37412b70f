/*
 * Checks the note AvahiFailure gives about a failed avahi-publish: Record stores a reason and a
 * time, and Note returns the log text while that failure is under a minute old, otherwise an empty
 * string. Both take the time as an argument, so the tests need no waiting.
 */
#include "sender/advertising.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace sender {
namespace {

using namespace std::chrono_literals;

TEST(AvahiFailure, TheBuiltinResponderServesForAMinuteAfterAFailure) {
  const AvahiFailure::Clock::time_point t0{10min};
  const std::string why = "exit status 1 (Failed to create client object: Daemon not running)";
  struct Case {
    const char* what;
    AvahiFailure::Clock::duration after;
    std::string want;
  } cases[] = {
      {"at once", 0s, "mDNS: avahi-publish failed 0 s ago: " + why + "; using the built-in responder"},
      {"12.7 s later", 12700ms, "mDNS: avahi-publish failed 12 s ago: " + why + "; using the built-in responder"},
      {"just inside the minute", 59999ms,
       "mDNS: avahi-publish failed 59 s ago: " + why + "; using the built-in responder"},
      {"a minute later: avahi-publish again", 60s, ""},
  };
  // Seconds are cut, not rounded: 12.7 s reads 12 and 59.999 s reads 59. At exactly 60 s the note
  // is already empty.
  for (const auto& c : cases) {
    AvahiFailure f;
    f.Record(why, t0);
    EXPECT_EQ(f.Note(t0 + c.after), c.want) << c.what;
  }
}

TEST(AvahiFailure, NothingToSayBeforeAFailureAndTheLatestCounts) {
  const AvahiFailure::Clock::time_point t0{10min};
  AvahiFailure f;
  EXPECT_EQ(f.Note(t0), "");
  f.Record("first", t0);
  // Replaces both reason and time: at t0 + 70s the first failure would be too old, but this one is
  // 20 s old.
  f.Record("exit status 0 (Client failure, exiting: Daemon connection failed)", t0 + 50s);
  EXPECT_EQ(f.Note(t0 + 70s),
            "mDNS: avahi-publish failed 20 s ago: exit status 0 (Client failure, exiting: Daemon connection failed); "
            "using the built-in responder");
}

}  // namespace
}  // namespace sender
