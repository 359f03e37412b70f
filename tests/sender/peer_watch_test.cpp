/*
 * Replays timed send failures into a PeerWatch and checks at which one it first reports the peer
 * gone. Times are computed and passed in, so no test sleeps. run and operator+ build the failure
 * lists, and GoneAt feeds each list to a fresh watch.
 */
#include "sender/peer_watch.h"

#include <gtest/gtest.h>

#include <cerrno>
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
  // An hour past the clock's epoch, so a failure at 0 ms does not fall on a zero time point.
  const auto t0 = PeerWatch::Clock::time_point{} + 1h;
  for (const auto& f : failures) {
    // Stops at the first true answer; later failures in the list are not fed.
    if (w.Failed(platform::SysError("write", f.errnum), t0 + f.at)) return f.at;
  }
  return -1ms;
}

// One failure every `every` from `from` up to `to`, all with errnum.
std::vector<Failure> run(std::chrono::milliseconds from, std::chrono::milliseconds to, std::chrono::milliseconds every,
                         int errnum = ECONNREFUSED) {
  std::vector<Failure> v;
  // The end is included: 0 to 10 s in steps of 1 s makes 11 failures.
  for (auto t = from; t <= to; t += every) v.push_back({t, errnum});
  return v;
}

std::vector<Failure> operator+(std::vector<Failure> a, const std::vector<Failure>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PeerWatch, GoneOnlyAfterFiveSecondsOfSteadyRefusals) {
  // The verdict comes only with a failure. At one every 2 s, the 5 s mark passes unseen and 6 s is
  // reported. In the row with the longer gap, 4 s to 6.1 s is 2.1 s, so the run restarts at 6.1 s
  // and is complete at 11.1 s.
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
