#include "sender/wifi/presence_watch.h"

#include <gtest/gtest.h>

namespace sender {
namespace {

using namespace std::chrono_literals;
using Clock = PresenceWatch::Clock;

constexpr uint64_t PhoneLink = 0x02aabbccdd01;
constexpr uint64_t ForgedLink = 0x02deadbeef00;

// Probes once a second from t0 + from until t0 + to; the phone answers each probe
// 5 ms later while answers(t) holds. Neighbour news come from links(t) when set.
struct Stream {
  PresenceWatch w;
  Clock::time_point t0 = Clock::now();
  // The first moment in [from, to) at which the phone counts as gone; empty if never.
  template <class Answers, class Links>
  std::optional<Clock::duration> Until(Clock::duration to, Answers answers, Links links) {
    for (auto t = 0ms; t < to; t += 250ms) {
      const auto now = t0 + t;
      if (auto link = links(t)) w.LinkAddress(*link, now);
      if (w.Gone(now)) return t;
      if (w.ProbeDue(now)) {
        w.ProbeSent(now);
        if (answers(t)) w.Answered(now + 5ms);
      }
    }
    return std::nullopt;
  }
};

std::optional<uint64_t> Steady(Clock::duration t) {
  if (t == 0ms) return PhoneLink;
  return std::nullopt;
}

TEST(PresenceWatch, APhoneThatStopsAnsweringIsGoneWithinFourSeconds) {
  for (Clock::duration leaves : {Clock::duration(1s), Clock::duration(40s), Clock::duration(90500ms)}) {
    Stream r;
    auto gone = r.Until(200s, [&](Clock::duration t) { return t < leaves; }, Steady);
    ASSERT_TRUE(gone) << leaves.count();
    EXPECT_GE(*gone - leaves, 2s) << leaves.count();
    EXPECT_LE(*gone - leaves, 4250ms) << leaves.count();
  }
}

TEST(PresenceWatch, APhoneThatNeverAnsweredIsNeverGoneByProbes) {
  Stream r;
  EXPECT_FALSE(r.Until(120s, [](Clock::duration) { return false; }, Steady));
  EXPECT_FALSE(r.w.EverAnswered());
}

TEST(PresenceWatch, SilenceWithoutProbesIsNoDeparture) {
  // The desktop slept: no probes went out, so no answers could come.
  PresenceWatch w;
  const auto t0 = Clock::now();
  w.ProbeSent(t0);
  w.Answered(t0 + 5ms);
  w.ProbeSent(t0 + 1s);
  EXPECT_FALSE(w.Gone(t0 + 60s));
  w.ProbeSent(t0 + 60s);
  w.ProbeSent(t0 + 61s);
  EXPECT_TRUE(w.Gone(t0 + 61s));
}

TEST(PresenceWatch, ForgedAddressResolutionCostsAGapNotTheStream) {
  struct Case {
    const char* what;
    Clock::duration restoredAfter;  // when the kernel holds the phone's own link address again
    bool gone;
  } cases[] = {
      // A forged reply at 30 s: stale, 5 s delay, 3 s of failed probes, then resolved again.
      {"resolved again after 9 s", 9s, false},
      {"failed first, then resolved", 12s, false},
      {"never resolved again: gone once the grace has passed", 1h, true},
  };
  for (const auto& c : cases) {
    Stream r;
    const auto forged = 30s;
    const auto back = forged + c.restoredAfter;
    auto links = [&](Clock::duration t) -> std::optional<uint64_t> {
      if (t == 0ms) return PhoneLink;
      if (t == forged) return ForgedLink;
      if (t == forged + 8s) return 0;  // the entry failed
      if (t == back) return PhoneLink;
      return std::nullopt;
    };
    auto gone = r.Until(120s, [&](Clock::duration t) { return t < forged || t >= back; }, links);
    EXPECT_EQ(gone.has_value(), c.gone) << c.what;
    if (gone) {
      EXPECT_LE(*gone, forged + PresenceWatch::DisturbanceGrace + 1s) << c.what;
    }
  }
}

TEST(PresenceWatch, AFailedEntryIsNoDisturbance) {
  // The phone left while the kernel checked its address: the entry fails, and the
  // verdict comes from the probes' silence, not 15 s later.
  Stream r;
  auto links = [&](Clock::duration t) -> std::optional<uint64_t> {
    if (t == 0ms) return PhoneLink;
    if (t == 32s) return 0;
    return std::nullopt;
  };
  auto gone = r.Until(120s, [](Clock::duration t) { return t < 30s; }, links);
  ASSERT_TRUE(gone);
  EXPECT_LE(*gone, 34250ms);
}

TEST(PresenceWatch, SilenceAfterTheDisturbanceEndsCountsAfresh) {
  Stream r;
  // Back to the phone's own address at 40 s, but the phone had left meanwhile.
  auto links = [&](Clock::duration t) -> std::optional<uint64_t> {
    if (t == 0ms) return PhoneLink;
    if (t == 30s) return ForgedLink;
    if (t == 40s) return PhoneLink;
    return std::nullopt;
  };
  auto gone = r.Until(120s, [](Clock::duration t) { return t < 30s; }, links);
  ASSERT_TRUE(gone);
  EXPECT_GE(*gone, 43s);
  EXPECT_LE(*gone, 44s);
}

}  // namespace
}  // namespace sender
