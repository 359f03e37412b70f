/*
 * Tests a probe for whether a host is there, aimed at the loopback address, which can answer
 * without a network. WaitPresent does the whole wait itself; a caller with its own poll loop uses
 * Send, PollFds and Take in that order.
 */
#include "platform/net/presence_probe.h"

#include <gtest/gtest.h>

#include <chrono>

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t Loopback = 0x7F000001;

TEST(PresenceProbe, AHostThatIsThereAnswersAtOnce) {
  // Nothing listens on port 9 here, or something does: a reset or an accepted
  // connection, either is an answer.
  PresenceProbe probe = PresenceProbe::Open(Loopback, 9);
  const auto t0 = std::chrono::steady_clock::now();
  auto present = probe.WaitPresent(*Context::Background(), 2s);
  ASSERT_TRUE(present.ok()) << present.error().Message();
  EXPECT_TRUE(present.value());
  // Far below the 2 s limit, so the answer came from the host and not from the wait running out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

TEST(PresenceProbe, SendAndTakeReportTheAnswerOnce) {
  PresenceProbe probe = PresenceProbe::Open(Loopback, 9);
  probe.Send();
  pollfd fds[PresenceProbe::MaxPollFds];
  const size_t n = probe.PollFds(fds);
  ASSERT_GE(n, 1u);
  ASSERT_EQ(WaitAny(*Context::Background(), std::span(fds, n), Duration(2s)), WaitResult::Ready);
  PresenceProbe::News news;
  // A ready descriptor need not yield the answer on the first Take, so it is asked again, within a
  // bound.
  for (int i = 0; i < 100 && !news.answered; ++i) news = probe.Take();
  EXPECT_TRUE(news.answered);
  EXPECT_FALSE(news.by.empty());
  // Nothing new until the next probe.
  EXPECT_FALSE(probe.Take().answered);
}

TEST(PresenceProbe, AWaitEndsWithItsContext) {
  auto ctx = Context::Background();
  ctx->Cancel();
  PresenceProbe probe = PresenceProbe::Open(Loopback, 9);
  // An ended context gives an error, not a verdict that the host is absent.
  auto present = probe.WaitPresent(*ctx, 10s);
  ASSERT_FALSE(present.ok());
  EXPECT_TRUE(present.error().IsCanceled());
}

}  // namespace
}  // namespace platform
