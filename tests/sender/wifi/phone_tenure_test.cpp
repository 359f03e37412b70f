/*
 * Plays scripted phone events against PhoneTenure, which decides who may stream on the Wi-Fi path,
 * and checks each answer. A script is a list of Steps built by the small helpers below, and Play
 * applies them in order to one tenure, so each step depends on the state left by those before it.
 * The usual path is a register or a due phone, then streaming, sound and an end; the kind of end
 * decides whether the place is free at once, kept for the same phone, or tried again later. Time
 * is handed in with each call, so windows of many seconds are tested to the millisecond without
 * waiting.
 */
#include "sender/wifi/phone_tenure.h"
#include "platform/net/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sender {
namespace {

using namespace std::chrono_literals;
using Clock = PhoneTenure::Clock;
using Answer = PhoneTenure::Answer;
using End = PhoneTenure::End;

// Phones by their last address byte on 10.88.0.0/24; a port of their own.
platform::Address P(int host, uint16_t port = 5000) { return platform::Address::IPv4(0x0A580000u | host, port); }

// One event of a sequence, at a time in milliseconds from the start, and what the
// tenure must answer.
struct Step {
  int ms;
  enum Kind { Register, Due, Stream, Sound, EndAs, Away, Absent } kind;
  platform::Address phone{};
  // Register: the answer. Due: the phone handed out (port 0: none). Sound / Away:
  // the boolean. EndAs: the end and the expected flags.
  Answer answer = Answer::Stream;
  // For Sound, whether this sound ends an outage; for Away, whether the phone turned away had been
  // on a retry.
  bool yes = false;
  End end = End::Clean;
  bool otherPathWaited = false;
  PhoneTenure::After after{};
};

Step Reg(int ms, platform::Address p, Answer a) { return {ms, Step::Register, p, a}; }
// Leaves the phone at its default address, whose port 0 Play reads as "nobody is due"; a phone in
// a script therefore needs a port other than 0.
Step DueNone(int ms) { return {ms, Step::Due}; }
Step DueIs(int ms, platform::Address p) { return {ms, Step::Due, p}; }
Step Go(int ms, platform::Address p) { return {ms, Step::Stream, p}; }
Step Sounds(int ms, platform::Address p, bool backFromOutage) {
  Step s{ms, Step::Sound, p};
  s.yes = backFromOutage;
  return s;
}
// The expected flags come before otherPathWaited, which is an input to Ended and not something
// expected of it.
Step Ends(int ms, platform::Address p, End e, PhoneTenure::After after, bool otherPathWaited = false) {
  Step s{ms, Step::EndAs, p};
  s.end = e;
  s.after = after;
  s.otherPathWaited = otherPathWaited;
  return s;
}
Step TurnAway(int ms, platform::Address p, bool wasTry) {
  Step s{ms, Step::Away, p};
  s.yes = wasTry;
  return s;
}
Step Gone(int ms, platform::Address p) { return {ms, Step::Absent, p}; }

constexpr PhoneTenure::After Said{};  // the usual end: re-armed, nothing kept
// A retry that failed again within an outage already announced.
constexpr PhoneTenure::After Quiet{.quiet = true};
constexpr PhoneTenure::After Outage{.outageBegan = true};
constexpr PhoneTenure::After Claim{.claimKept = true};

// Each call starts with a fresh tenure, so scripts do not affect one another. Steps are not
// sorted: they have to be written in order of time.
void Play(const char* what, std::vector<Step> steps, size_t places = 1) {
  PhoneTenure t(places);
  const auto t0 = Clock::now();
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const auto now = t0 + std::chrono::milliseconds(s.ms);
    const std::string where = std::string(what) + ", step " + std::to_string(i) + " at " + std::to_string(s.ms) + " ms";
    switch (s.kind) {
      case Step::Register: EXPECT_EQ(t.Registered(s.phone, now), s.answer) << where; break;
      case Step::Due: {
        // Asking changes the state: a held phone is handed out once, so a script that expects b at
        // 13000 expects nobody at 13001.
        auto due = t.Due(now);
        if (s.phone.Port() == 0) {
          // The message is evaluated only if the expectation fails, which is when due holds a
          // phone, so the dereference never meets an empty optional.
          EXPECT_FALSE(due.has_value()) << where << ": " << due->ToString();
        } else {
          // Leaves Play on failure, since the next line dereferences due; the test goes on with
          // its next script.
          ASSERT_TRUE(due.has_value()) << where;
          EXPECT_EQ(due->ToString(), s.phone.ToString()) << where;
        }
        break;
      }
      case Step::Stream: t.Streaming(s.phone, now); break;
      case Step::Sound: EXPECT_EQ(t.Sounded(s.phone), s.yes) << where; break;
      case Step::EndAs: {
        const auto got = t.Ended(s.phone, s.end, s.otherPathWaited, now);
        EXPECT_EQ(got.quiet, s.after.quiet) << where;
        EXPECT_EQ(got.outageBegan, s.after.outageBegan) << where;
        EXPECT_EQ(got.claimKept, s.after.claimKept) << where;
        break;
      }
      case Step::Away: EXPECT_EQ(t.TurnedAway(s.phone), s.yes) << where; break;
      case Step::Absent: t.Absent(s.phone); break;
    }
  }
}

// The window is 10 s from the end of the stream, not from the register that is held: an end at
// 3000 hands out b at 13000, though b came at 3050, and 12999 is still too early. The same address
// on another port is the same phone, so a2 gets its stream inside the window. A newer held
// register replaces the older one, which is why c and not b is due at 10000.
TEST(PhoneTenure, OnePlace) {
  const auto a = P(2), a2 = P(2, 6000), b = P(9), c = P(7);
  Play("a phone streams, ends, and the next one is taken at once",
       {Reg(0, a, Answer::Stream), Go(0, a), Sounds(20, a, false), Ends(5000, a, End::Clean, Said),
        Reg(5001, b, Answer::Stream), DueNone(5001)});
  Play("the first claim: another address waits out the window after an unreachable end",
       {Reg(0, a, Answer::Stream), Go(0, a), Sounds(20, a, false), Ends(3000, a, End::Unreachable, Claim),
        Reg(3050, b, Answer::Held), DueNone(3050), DueNone(12999), DueIs(13000, b), DueNone(13001),
        Reg(13002, c, Answer::Stream)});
  Play("the first claim: the phone comes back on another port within the window, and the held one is dropped",
       {Reg(0, a, Answer::Stream), Go(0, a), Ends(3000, a, End::Unreachable, Claim), Reg(3050, b, Answer::Held),
        Reg(12999, a2, Answer::Stream), Go(12999, a2), DueNone(14000), DueNone(60000)});
  Play("the latest held register is the one answered",
       {Reg(0, a, Answer::Stream), Go(0, a), Ends(0, a, End::Unreachable, Claim), Reg(1000, b, Answer::Held),
        Reg(2000, c, Answer::Held), DueIs(10000, c)});
  Play("forged refusals from the first second keep no claim",
       {Reg(0, b, Answer::Stream), Go(0, b), Ends(400, b, End::Refused, Said), Reg(500, a, Answer::Stream)});
  Play("shutdown keeps nothing",
       {Reg(0, a, Answer::Stream), Go(0, a), Sounds(20, a, false), Ends(900, a, End::Canceled, Said),
        Reg(901, b, Answer::Stream)});
}

// Only a capture that had given sound can begin an outage. Each wait runs from the end of the
// failed try: 5000 gives 6000, 6010 gives 8010, 8020 gives 12020. A register meanwhile changes the
// port that the try goes to but does not bring the try forward. The window for another phone runs
// from the first failure, not from later tries: b is due at 15000 although a try failed at 6001,
// and it goes ahead of a's own try, due since 8001.
TEST(PhoneTenure, CaptureOutage) {
  const auto a = P(2), a2 = P(2, 6000), b = P(9);
  Play("the sound server restarts: tries after 1, 2 and 4 s, then sound is back",
       {Reg(0, a, Answer::Stream), Go(0, a), Sounds(20, a, false), Ends(5000, a, End::CaptureFailed, Outage),
        DueNone(5999), DueIs(6000, a), Go(6000, a), Ends(6010, a, End::CaptureFailed, Quiet), DueNone(8009),
        DueIs(8010, a), Go(8010, a), Ends(8020, a, End::CaptureFailed, Quiet), DueIs(12020, a), Go(12020, a),
        Sounds(12040, a, true), Ends(99000, a, End::Clean, Said), DueNone(200000)});
  Play("the phone re-registers every second while the server is down: no stream until the try, on its new port",
       {Reg(0, a, Answer::Stream), Go(0, a), Sounds(20, a, false), Ends(5000, a, End::CaptureFailed, Outage),
        Reg(5500, a2, Answer::WaitForTry), DueNone(5600), DueIs(6000, a2), Go(6000, a2),
        Ends(6001, a2, End::CaptureFailed, Quiet), Reg(6500, a2, Answer::WaitForTry), Reg(7500, a2, Answer::WaitForTry),
        DueIs(8001, a2)});
  Play("a capture that never gave sound is no outage: every register gets its own stream",
       {Reg(0, a, Answer::Stream), Go(0, a), Ends(5, a, End::CaptureFailed, Said), Reg(1000, a, Answer::Stream),
        Go(1000, a), Ends(1005, a, End::CaptureFailed, Said), DueNone(60000)});
  Play("USB takes the slot during the outage: the phone is let go",
       {Reg(0, a, Answer::Stream), Go(0, a), Sounds(20, a, false), Ends(5000, a, End::CaptureFailed, Outage),
        DueIs(6000, a), TurnAway(6000, a, true), DueNone(60000), Reg(60001, b, Answer::Stream)});
  Play("a USB phone that waited gets the stream rather than an outage",
       {Reg(0, a, Answer::Stream), Go(0, a), Sounds(20, a, false),
        Ends(5000, a, End::CaptureFailed, Said, /*otherPathWaited=*/true), DueNone(6000)});
  Play("the phone left during the outage",
       {Reg(0, a, Answer::Stream), Go(0, a), Sounds(20, a, false), Ends(5000, a, End::CaptureFailed, Outage),
        DueIs(6000, a), Gone(9000, a), DueNone(60000), Reg(60001, b, Answer::Stream)});
  Play("another phone is held for the window, then takes the place of the outage",
       {Reg(0, a, Answer::Stream), Go(0, a), Sounds(20, a, false), Ends(5000, a, End::CaptureFailed, Outage),
        Reg(5100, b, Answer::Held), DueIs(6000, a), Go(6000, a), Ends(6001, a, End::CaptureFailed, Quiet),
        DueIs(15000, b), Go(15000, b), DueNone(60000)});
  Play("after the window, a new register takes the place of a silent outage",
       {Reg(0, a, Answer::Stream), Go(0, a), Sounds(20, a, false), Ends(5000, a, End::CaptureFailed, Outage),
        Reg(16000, b, Answer::Stream), Go(16000, b), DueNone(99000)});
  Play("a try that ends another way ends the outage with the usual lines",
       {Reg(0, a, Answer::Stream), Go(0, a), Sounds(20, a, false), Ends(5000, a, End::CaptureFailed, Outage),
        DueIs(6000, a), Go(6000, a), Ends(6100, a, End::Unreachable, Claim), Reg(6200, b, Answer::Held)});
}

// A claim takes up only the place of the phone that left. After a ends at 5000, c is held until
// 15000, while the place b gives back at 6000 goes to d at once, although c has been waiting since
// 5100. A streaming phone that registers again is told so, and is not counted against the places.
TEST(PhoneTenure, SeveralPlaces) {
  const auto a = P(2), b = P(9), c = P(7), d = P(5);
  Play("two places: a second phone streams beside the first, a third is told all are taken",
       {Reg(0, a, Answer::Stream), Go(0, a), Reg(100, b, Answer::Stream), Go(100, b), Reg(200, c, Answer::Full),
        Reg(300, a, Answer::Streaming), Ends(5000, a, End::Unreachable, Claim), Reg(5100, c, Answer::Held),
        Ends(6000, b, End::Clean, Said), Reg(6001, d, Answer::Stream), Go(6001, d), DueNone(14999), DueIs(15000, c)},
       2);
}

// The preference is an address without its port, there from the start of the stream and kept after
// a clean end; before any stream there is none.
TEST(PhoneTenure, ThePreviousPhoneIsPreferred) {
  PhoneTenure t;
  const auto now = Clock::now();
  EXPECT_FALSE(t.Preferred());
  t.Streaming(P(2), now);
  EXPECT_EQ(t.Preferred(), P(2).IPv4HostOrder());
  (void)t.Ended(P(2), End::Clean, false, now);
  EXPECT_EQ(t.Preferred(), P(2).IPv4HostOrder());
}

}  // namespace
}  // namespace sender
