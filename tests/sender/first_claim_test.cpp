#include "sender/first_claim.h"

#include <gtest/gtest.h>

namespace sender {
namespace {

using namespace std::chrono_literals;
using Clock = FirstClaim::Clock;

const uint32_t previous = 0x0A580002;  // 10.88.0.2
platform::Address At(uint32_t ip, uint16_t port) { return platform::Address::IPv4(ip, port); }

TEST(FirstClaim, WithoutAWindowEveryRegisterIsTaken) {
  FirstClaim c;
  const auto t0 = Clock::now();
  EXPECT_TRUE(c.Offer(At(0x0A580009, 5000), t0));
  EXPECT_FALSE(c.Due(t0 + 1h));
  EXPECT_FALSE(c.Left(t0));
}

TEST(FirstClaim, ThePreviousPhoneComesFirstWithinTheWindow) {
  const auto t0 = Clock::now();
  struct Case {
    const char* what;
    Clock::duration attackerAt;  // when another address registers
    Clock::duration phoneAt;     // when the previous phone registers; negative: never
    bool attackerTaken;          // whether the other address gets the stream in the end
  } cases[] = {
      {"the phone asks again within the window, after another address", 50ms, 1s, false},
      {"the phone asks again on its last moment", 50ms, 9999ms, false},
      {"the phone is gone: the other address waits out the window", 50ms, -1s, true},
  };
  for (const auto& c : cases) {
    FirstClaim claim;
    claim.Keep(previous, t0);
    EXPECT_EQ(claim.Left(t0), FirstClaim::Window) << c.what;
    EXPECT_FALSE(claim.Offer(At(0x0A580009, 6000), t0 + c.attackerAt)) << c.what;
    EXPECT_FALSE(claim.Due(t0 + c.attackerAt)) << c.what;
    if (c.phoneAt >= 0s) {
      // Another port from the same address is the same phone (its app restarted).
      EXPECT_TRUE(claim.Offer(At(previous, 40000), t0 + c.phoneAt)) << c.what;
    }
    auto due = claim.Due(t0 + FirstClaim::Window);
    EXPECT_EQ(due.has_value(), c.attackerTaken) << c.what;
    if (due) {
      EXPECT_EQ(due->ToString(), "10.88.0.9:6000") << c.what;
    }
    // Handed out once, and the window is over for everyone.
    EXPECT_FALSE(claim.Due(t0 + 1h)) << c.what;
    EXPECT_TRUE(claim.Offer(At(0x0A580007, 7000), t0 + 11s)) << c.what;
  }
}

TEST(FirstClaim, TheLatestHeldRegisterIsTheOneAnswered) {
  FirstClaim c;
  const auto t0 = Clock::now();
  c.Keep(previous, t0);
  EXPECT_FALSE(c.Offer(At(0x0A580009, 6000), t0 + 1s));
  EXPECT_FALSE(c.Offer(At(0x0A580009, 6001), t0 + 2s));
  EXPECT_FALSE(c.Due(t0 + 9s));
  EXPECT_EQ(c.Left(t0 + 9s), 1s);
  ASSERT_TRUE(c.Due(t0 + 10s));
}

TEST(FirstClaim, ARegisterAfterTheWindowIsTakenAtOnce) {
  FirstClaim c;
  const auto t0 = Clock::now();
  c.Keep(previous, t0);
  EXPECT_TRUE(c.Offer(At(0x0A580009, 6000), t0 + 10s));
}

}  // namespace
}  // namespace sender
