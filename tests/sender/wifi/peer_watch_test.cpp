/*
 * Feeds scripted sends, each with its own time, to the two judges of a Wi-Fi stream's failing
 * writes and checks what they answer. PeerWatch gets failures alone and must tell when a run of
 * them means the peer is gone. RouteOutage gets failures and successes, tells when an outage is
 * worth a line, and decides whether a failure during one may be forgiven. Times are computed
 * rather than waited for, so the cases can test exact boundaries without sleeping.
 */
#include "sender/wifi/peer_watch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sender::PeerWatch;

struct Failure {
  std::chrono::milliseconds at;
  int errnum;
};

// The time of the failure after which the peer counts as gone, or -1 ms.
std::chrono::milliseconds GoneAt(const std::vector<Failure>& failures) {
  PeerWatch w;
  // An hour past the clock's epoch, so that no failure falls on a value-initialised time point.
  const auto t0 = PeerWatch::Clock::time_point{} + 1h;
  for (const auto& f : failures) {
    if (w.Failed(platform::SysError("write", f.errnum), t0 + f.at)) return f.at;
  }
  // Cannot be mistaken for a failure's time, since the cases count from 0 ms up.
  return -1ms;
}

// One failure every `every` from `from` up to `to`, all with errnum.
std::vector<Failure> run(std::chrono::milliseconds from, std::chrono::milliseconds to, std::chrono::milliseconds every,
                         int errnum = ECONNREFUSED) {
  std::vector<Failure> v;
  // The end is included: run(0ms, 10s, 2s) gives six failures, the last at 10 s.
  for (auto t = from; t <= to; t += every) v.push_back({t, errnum});
  return v;
}

// Joins two runs as they stand: times are neither shifted nor sorted, so b has to start after a
// ends.
std::vector<Failure> operator+(std::vector<Failure> a, const std::vector<Failure>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PeerWatch, GoneOnlyAfterFiveSecondsOfSteadyRefusals) {
  struct Case {
    const char* name;
    std::vector<Failure> failures;
    std::chrono::milliseconds want;
  } cases[] = {
      {"refused once a second", run(0ms, 10s, 1s), 5s},
      {"refused every other packet", run(0ms, 10s, 40ms), 5000ms},
      {"unreachable counts too", run(0ms, 10s, 1s, EHOSTUNREACH), 5s},
      {"network unreachable", run(0ms, 10s, 1s, ENETUNREACH), 5s},
      {"a gap of exactly 2 s keeps the run", run(0ms, 10s, 2s), 6s},
      {"a longer gap starts over", run(0ms, 4s, 1s) + run(6100ms, 20s, 1s), 11100ms},
      {"not yet at 4.9 s", run(0ms, 4900ms, 100ms), -1ms},
      {"errors of other kinds never count", run(0ms, 20s, 100ms, ENOBUFS), -1ms},
      {"nor break a run",
       std::vector<Failure>{{0ms, ECONNREFUSED}, {1500ms, ENOBUFS}, {3000ms, ECONNREFUSED}, {3500ms, EMSGSIZE},
                            {5000ms, ECONNREFUSED}},
       -1ms},  // the ENOBUFS/EMSGSIZE ones do not bridge the 3 s gap
      {"no failures", {}, -1ms},
  };
  for (const auto& c : cases) EXPECT_EQ(GoneAt(c.failures).count(), c.want.count()) << c.name;
}

}  // namespace

namespace {

using sender::RouteOutage;

// One step of a stream's sends: at `at`, whether the send went through, and what is
// to be said then ("lost": the outage begins, "back": it is over, "": nothing).
struct Step {
  std::chrono::milliseconds at;
  bool sent;
  const char* say;
};

// The ten quiet seconds run from the last "lost" that was said, as Sent is given no time: in the
// third case the loss at 10 s is said although "back" came at 100 ms. An outage whose start was
// kept quiet ends quietly too, as at 300 ms.
TEST(RouteOutage, SaysEachOutageOnceAndOnceMoreWhenItEnds) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"sends that go through say nothing", {{0ms, true, ""}, {20ms, true, ""}}},
      {"an outage: said when it begins and when it ends",
       {{0ms, true, ""}, {20ms, false, "lost"}, {40ms, false, ""}, {2000ms, false, ""}, {2020ms, true, "back"},
        {2040ms, true, ""}}},
      {"two outages 10 s apart: both said",
       {{0ms, false, "lost"}, {100ms, true, "back"}, {10s, false, "lost"}, {10100ms, true, "back"}}},
      {"an address that comes and goes: quiet until 10 s after the last line",
       {{0ms, false, "lost"}, {100ms, true, "back"}, {200ms, false, ""}, {300ms, true, ""}, {9s, false, ""},
        {9100ms, true, ""}, {10100ms, false, "lost"}, {10200ms, true, "back"}}},
  };
  const auto t0 = RouteOutage::Clock::time_point{} + 1h;
  for (const auto& c : cases) {
    RouteOutage o;
    for (const auto& s : c.steps) {
      const bool said = s.sent ? o.Sent() : o.Failed(t0 + s.at);
      const std::string got = !said ? "" : s.sent ? "back" : "lost";
      EXPECT_EQ(got, s.say) << c.name << " at " << s.at.count() << " ms";
      // Active follows each send, also where the line about it is held back.
      EXPECT_EQ(o.Active(), !s.sent) << c.name << " at " << s.at.count() << " ms";
    }
  }
}

// Sparing needs both an outage and a phone that has answered. The hold is half open: 1 ms before
// its end still spares, its end does not.
TEST(RouteOutage, SparesOnlyAPhoneThatAnsweredAndOnlyForAWhile) {
  const auto t0 = RouteOutage::Clock::time_point{} + 1h;
  struct Case {
    const char* name;
    bool outage;
    bool answered;
    std::chrono::milliseconds at;  // after the outage began
    bool spared;
  } cases[] = {
      {"no outage: a failure is the phone's", false, true, 0ms, false},
      {"a phone that answered its probes", true, true, 0ms, true},
      {"still at the end of the hold", true, true, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        RouteOutage::Hold) - 1ms, true},
      {"not after it", true, true, std::chrono::duration_cast<std::chrono::milliseconds>(RouteOutage::Hold), false},
      {"a phone that never answered is not spared", true, false, 0ms, false},
  };
  for (const auto& c : cases) {
    RouteOutage o;
    if (c.outage) o.Failed(t0);
    EXPECT_EQ(o.Spares(t0 + c.at, c.answered), c.spared) << c.name;
  }
}

}  // namespace
