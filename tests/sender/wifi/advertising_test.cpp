#include "sender/wifi/advertising.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace sender {
namespace {

using namespace std::chrono_literals;

// avahi-publish's failures with the daemon stopped: the cause is said once; the
// failures and skipped waits after it only make a count, said at most once a
// minute; a new cause, or one back after avahi-publish worked, is said again.
TEST(AvahiFailure, EachCauseIsSaidOnceThenCountedOnceAMinute) {
  const AvahiFailure::Clock::time_point t0{10min};
  const std::string down = "exit status 1 (Failed to create client object: Daemon not running)";
  const std::string gone = "exit status 0 (Client failure, exiting: Daemon connection failed)";
  auto count = [](const std::string& why, int n) {
    return "mDNS: avahi-publish still fails (" + why + "); the built-in responder advertises (" +
           std::to_string(n) + " times since the last such line)";
  };
  struct Step {
    const char* what;
    AvahiFailure::Clock::duration at;
    enum { Fails, Wait, Worked } event;
    std::string why;      // Fails
    bool said = false;    // Fails: the failure is said in full
    bool skips = false;   // Wait: the built-in responder at once
    std::string due;      // Fails: the count due after it
  };
  const Step steps[] = {
      {"a wait before any failure tries avahi", 0s, Step::Wait, "", false, false, ""},
      {"the first failure is said", 1s, Step::Fails, down, true, false, ""},
      {"a re-arm skips avahi, no word", 2s, Step::Wait, "", false, true, ""},
      {"another re-arm", 3s, Step::Wait, "", false, true, ""},
      {"a third", 4s, Step::Wait, "", false, true, ""},
      {"a minute on: avahi is tried again", 61s, Step::Wait, "", false, false, ""},
      {"the same failure: the count, once a minute", 62s, Step::Fails, down, false, false, count(down, 4)},
      {"a re-arm right after: counted, not said", 63s, Step::Wait, "", false, true, ""},
      {"the same failure within the minute: no count yet", 65s, Step::Fails, down, false, false, ""},
      {"another cause: said in full", 70s, Step::Fails, gone, true, false, ""},
      {"nothing to count yet a minute on", 131s, Step::Wait, "", false, false, ""},
      {"avahi-publish worked for a while", 140s, Step::Worked, "", false, false, ""},
      {"the old cause again: said in full", 150s, Step::Fails, gone, true, false, ""},
  };
  AvahiFailure f;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const auto now = t0 + s.at;
    switch (s.event) {
      case Step::Fails:
        EXPECT_EQ(f.Record(s.why, now), s.said);
        EXPECT_EQ(f.Due(now), s.due);
        break;
      case Step::Wait:
        EXPECT_EQ(f.Skip(now), s.skips);
        break;
      case Step::Worked:
        f.Ended(AvahiFailure::Worked);
        break;
    }
  }
}

TEST(AvahiFailure, AShortRunIsNoSignThatItWorks) {
  const AvahiFailure::Clock::time_point t0{10min};
  AvahiFailure f;
  EXPECT_TRUE(f.Record("exit status 1 (x)", t0));
  f.Ended(1s);  // a wait that a phone ended at once
  EXPECT_FALSE(f.Record("exit status 1 (x)", t0 + 70s));
}

// The built-in responder's addresses: said when they come or change, not when a
// new wait starts it on the same ones.
TEST(BuiltinAddresses, SaidWhenTheyComeOrChange) {
  struct Step {
    const char* what;
    std::vector<std::string> addresses;
    bool noAddressSaid;
    std::string line;
  };
  const Step steps[] = {
      {"the first address", {"10.0.0.5"}, false, "mDNS: builtin responder: advertising on 10.0.0.5"},
      {"a new wait on the same one", {"10.0.0.5"}, false, ""},
      {"a new lease", {"10.0.0.7"}, false, "mDNS: builtin responder: advertising on 10.0.0.7"},
      {"a second network", {"10.0.0.7", "192.168.1.4"}, false,
       "mDNS: builtin responder: advertising on 10.0.0.7, 192.168.1.4"},
      {"none left", {}, false, ""},
      {"one back", {"10.0.0.7"}, false, "mDNS: builtin responder: advertising on 10.0.0.7"},
      {"after \"no address\" was said, the same one comes", {"10.0.0.7"}, true,
       "mDNS: builtin responder: advertising on 10.0.0.7"},
  };
  BuiltinAddresses b;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.noAddressSaid) b.NoAddress();
    EXPECT_EQ(b.Advertising(s.addresses), s.line);
  }
}

}  // namespace
}  // namespace sender
