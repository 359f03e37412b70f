/*
 * Tests the policy that chooses between watching for changes and falling back to polling, and the
 * growing pauses between attempts. The policy is told of events through Started, Proven and
 * Failed; the last two return whether the user should hear of it. Times are passed in by the
 * caller, so the scripts cover minutes without sleeping.
 */
#include "platform/core/watch_or_poll.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/core/backoff.h"

namespace {

using namespace std::chrono_literals;
using platform::Backoff;
using platform::WatchOrPoll;
using Clock = WatchOrPoll::Clock;

TEST(Backoff, DoublesUpToTheLastAndStartsOverOnReset) {
  Backoff b(1s, 60s);
  std::vector<platform::Duration> got;
  for (int i = 0; i < 9; ++i) got.push_back(b.Next());
  EXPECT_EQ(got, (std::vector<platform::Duration>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
  b.Reset();
  EXPECT_EQ(b.Next(), 1s);
}

// Doubling from 1 ns outgrows a signed 64-bit count after 63 steps. The pause must stop at the
// maximum; a wrap to a negative value would fail the comparison with the step before.
TEST(Backoff, NeverOverflows) {
  Backoff b(1ns, platform::Duration::max());
  platform::Duration last{};
  for (int i = 0; i < 200; ++i) {
    platform::Duration d = b.Next();
    ASSERT_GE(d, last) << "step " << i;
    last = d;
  }
  EXPECT_EQ(last, platform::Duration::max());
}

// A script of what happens to the watches, at times in seconds from the start; each
// step gives what the policy answers.
struct Step {
  enum Op { Start, Prove, Fail } op;
  int at;        // seconds
  bool say;      // Proven or Failed: whether the user is to be told
  int retryAt;   // after a Fail: when the next watch is due, in seconds
};

// Runs one script against a fresh policy. A Fail without a Start before it stands for a watch that
// could not be set up. A failed ASSERT ends only this script, and the next Play still runs.
void Play(const char* name, const std::vector<Step>& steps) {
  SCOPED_TRACE(name);
  const Clock::time_point t0{};
  WatchOrPoll w;
  EXPECT_TRUE(w.RetryDue(t0)) << "the first watch is due at once";
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    const Clock::time_point now = t0 + std::chrono::seconds(s.at);
    switch (s.op) {
      case Step::Start:
        ASSERT_TRUE(w.RetryDue(now));
        w.Started(now);
        EXPECT_TRUE(w.Watching());
        EXPECT_FALSE(w.IsProven()) << "a new watch is on trial";
        EXPECT_FALSE(w.RetryDue(now));
        // While a watch runs no retry is pending, which the largest time point expresses.
        EXPECT_EQ(w.RetryAt(), Clock::time_point::max());
        break;
      case Step::Prove:
        EXPECT_EQ(w.Proven(), s.say);
        EXPECT_TRUE(w.IsProven());
        break;
      case Step::Fail:
        EXPECT_EQ(w.Failed(now), s.say);
        EXPECT_FALSE(w.Watching());
        EXPECT_EQ(w.RetryAt(), t0 + std::chrono::seconds(s.retryAt));
        // The retry falls due exactly at RetryAt, not a nanosecond earlier.
        EXPECT_FALSE(w.RetryDue(w.RetryAt() - 1ns));
        EXPECT_TRUE(w.RetryDue(w.RetryAt()));
        break;
    }
  }
}

TEST(WatchOrPoll, Scripts) {
  Play("a watch that works from the start says nothing", {{Step::Start, 0, false, 0}, {Step::Prove, 0, false, 0}});
  // The pauses are 1, 2, 4, 8, 16 and 32 s, then 60 instead of 64. A Start that never proves
  // itself does not reset them, and only the first failure is news.
  Play("no watch to be had: said once, pauses double up to a minute",
       {
           {Step::Fail, 0, true, 1},
           {Step::Start, 1, false, 0},
           {Step::Fail, 1, false, 3},
           {Step::Start, 3, false, 0},
           {Step::Fail, 3, false, 7},
           {Step::Fail, 7, false, 15},
           {Step::Fail, 15, false, 31},
           {Step::Fail, 31, false, 63},
           {Step::Fail, 63, false, 123},
           {Step::Fail, 123, false, 183},
       });
  // Only the first Prove after an announced failure is told. The watch lasted 8 s after proving
  // itself, too short to reset the pauses, so the failure at 10 is retried after 2 s, at 12.
  Play("resumed once, and the next fall-back is news again",
       {
           {Step::Fail, 0, true, 1},
           {Step::Start, 1, false, 0},
           {Step::Prove, 2, true, 0},
           {Step::Prove, 3, false, 0},
           {Step::Fail, 10, true, 12},
       });
  // Proven at 1 and failed at 61 makes a full 60 s, so the pause is back to 1 s and the retry is
  // due at 62.
  Play("a watch that worked for a minute starts the pauses over",
       {
           {Step::Start, 0, false, 0},
           {Step::Fail, 0, true, 1},
           {Step::Start, 1, false, 0},
           {Step::Prove, 1, true, 0},
           {Step::Fail, 61, true, 62},
       });
  // Here it is 59 s, one short, so the pause goes on to 2 s: 60 + 2 = 62.
  Play("one that worked for less does not",
       {
           {Step::Start, 0, false, 0},
           {Step::Fail, 0, true, 1},
           {Step::Start, 1, false, 0},
           {Step::Prove, 1, true, 0},
           {Step::Fail, 60, true, 62},
       });
  // It ran for 99 s but was never proven, so the pause is still 2 s, and its failure is no news
  // because no resumption was announced.
  Play("nor one that ran a minute without ever proving itself",
       {
           {Step::Fail, 0, true, 1},
           {Step::Start, 1, false, 0},
           {Step::Fail, 100, false, 102},
       });
}

// After a failure no watch is running, so a late Proven must neither announce a resumption nor
// mark anything as proven.
TEST(WatchOrPoll, ProvenWithoutAWatchIsNoResume) {
  WatchOrPoll w;
  EXPECT_TRUE(w.Failed(Clock::time_point{}));
  EXPECT_FALSE(w.Proven());
  EXPECT_FALSE(w.IsProven());
}

// The pauses are 10 and 20 ms, then 30 instead of 40. Each Failed counts from the time it is
// given, here t0 every time.
TEST(WatchOrPoll, TimingIsTheCallers) {
  WatchOrPoll w({.firstRetry = 10ms, .lastRetry = 30ms, .steady = 1s});
  const Clock::time_point t0{};
  w.Failed(t0);
  EXPECT_EQ(w.RetryAt(), t0 + 10ms);
  w.Failed(t0);
  w.Failed(t0);
  EXPECT_EQ(w.RetryAt(), t0 + 30ms);
}

}  // namespace
