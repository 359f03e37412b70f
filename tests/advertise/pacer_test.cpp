#include "advertise/pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace advertise {
namespace {

using std::chrono::milliseconds;

// Runs the responder's use of the pacer over a timeline: the message goes out at 0
// (the first announcement), a send is asked for at each time of asks (a query or a
// tick, in ms), and the loop wakes at each ask and whenever the pacer says a wanted
// send is due. Returns the times at which the message went out.
std::vector<int> SendTimes(const std::vector<int>& asks) {
  const AnswerPacer::Clock::time_point t0{};
  auto at = [&](int ms) { return t0 + milliseconds(ms); };
  AnswerPacer pacer;
  std::vector<int> sent = {0};
  pacer.Sent(at(0));
  size_t next = 0;
  int now = 0;
  while (next < asks.size() || pacer.Wanted()) {
    int wake = next < asks.size() ? asks[next] : INT_MAX;
    if (pacer.Wanted()) {
      const auto wait = std::chrono::duration_cast<milliseconds>(pacer.Wait(at(now), std::chrono::hours(1)));
      wake = std::min(wake, now + static_cast<int>(wait.count()));
    }
    now = wake;
    for (; next < asks.size() && asks[next] <= now; ++next) pacer.Want();
    if (pacer.Due(at(now))) {
      pacer.Sent(at(now));
      sent.push_back(now);
    }
  }
  return sent;
}

TEST(AnswerPacer, AtMostOneSendASecond) {
  std::vector<int> burst;  // 200 queries in one second, a quiet second after the start
  for (int t = 1100; t < 2100; t += 5) burst.push_back(t);
  struct Case {
    std::string name;
    std::vector<int> asks;
    std::vector<int> sent;
  };
  const Case cases[] = {
      {"a query after a quiet second is answered at once", {1500}, {0, 1500}},
      {"a query within the second waits until it is up", {300}, {0, 1000}},
      {"queries while a send waits share it", {300, 600, 900}, {0, 1000}},
      {"a burst gets one answer a second", burst, {0, 1100, 2100}},
      {"a tick counts as an answer", {2000, 2300}, {0, 2000, 3000}},
      {"a tick right after an answer waits too", {1500, 2000}, {0, 1500, 2500}},
      {"exactly a second later is soon enough", {1000, 2000}, {0, 1000, 2000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SendTimes(c.asks), c.sent) << c.name;
  }
}

TEST(AnswerPacer, WaitsOnlyForAWantedSend) {
  const AnswerPacer::Clock::time_point t0{};
  const auto fallback = milliseconds(500);
  AnswerPacer pacer;
  EXPECT_EQ(pacer.Wait(t0, fallback), fallback);
  pacer.Want();
  EXPECT_TRUE(pacer.Due(t0));  // nothing sent yet
  EXPECT_EQ(pacer.Wait(t0, fallback), milliseconds(0));
  pacer.Sent(t0);
  EXPECT_FALSE(pacer.Wanted());
  EXPECT_EQ(pacer.Wait(t0 + milliseconds(200), fallback), fallback);
  pacer.Want();
  EXPECT_EQ(pacer.Wait(t0 + milliseconds(200), fallback), milliseconds(800));
  EXPECT_EQ(pacer.Wait(t0 + milliseconds(1700), fallback), milliseconds(0));
}

}  // namespace
}  // namespace advertise
