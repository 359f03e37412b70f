/*
 * Checks that a cancel, a passed deadline or a signal ends a context and wakes what waits on it,
 * and that waits tell readiness, timeout and cancellation apart. An end travels from parent to
 * child, not back. Where a blocked wait must be woken, a second thread cancels the root after a
 * short pause. The 10 s limits are only there to end a wait that was not woken.
 */
#include "platform/core/context.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/net/udp.h"
#include "platform/core/signals.h"
#include "platform/core/ticker.h"

namespace {

using namespace std::chrono_literals;

TEST(Context, ChildEndsWithParentButNotTheOtherWay) {
  auto root = platform::Context::Background();
  auto child = platform::Context::WithCancel(*root);
  child->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(root->Done());

  // A fresh child, since the first is already done and could not show the root's end reaching it.
  auto child2 = platform::Context::WithCancel(*root);
  root->Cancel();
  EXPECT_TRUE(child2->Done());
  EXPECT_TRUE(child2->Err().IsCanceled());
}

TEST(Context, TimeoutEndsWaitsAtItsDeadline) {
  auto ctx = platform::Context::WithTimeout(50ms);
  EXPECT_FALSE(ctx->Done());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::Sleep(*ctx, 10s));
  // The bound is far above 50 ms to allow for a slow machine, yet well below the 10 s asked for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(ctx->Done());
}

TEST(Context, CancelWakesBlockedWait) {
  auto root = platform::Context::Background();
  auto child = platform::Context::WithCancel(*root);
  auto sock = platform::UdpSocket::Listen(0);
  ASSERT_TRUE(sock.ok());
  std::thread t([&] {
    // The pause lets the main thread get into RecvFrom, so the cancel has to wake a wait rather
    // than be found at its start.
    std::this_thread::sleep_for(50ms);
    root->Cancel();
  });
  uint8_t buf[16];
  // The wait must last until the cancel, so a duration of -1 must not count as a timeout that has
  // already passed.
  auto r = sock->RecvFrom(*child, buf, nullptr, platform::Duration(-1));
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsCanceled());
}

TEST(Context, SignalCancelsOnceAndLaterSignalsAreAbsorbed) {
  auto ctx = platform::SignalContext();
  EXPECT_FALSE(ctx->Done());
  raise(SIGINT);
  EXPECT_TRUE(ctx->Done());
  raise(SIGTERM);  // would end the process if it were not absorbed
  EXPECT_TRUE(ctx->Done());
  // Comes last, because the SIGTERM above must still be absorbed.
  platform::ReleaseSignals();
}

// Deep chains of contexts: every ancestor's end reaches a wait, however many there are.
TEST(Context, WaitSeesEveryAncestor) {
  auto root = platform::Context::Background();
  std::vector<platform::Ctx> chain{root};
  for (int i = 0; i < 40; ++i) chain.push_back(platform::Context::WithCancel(*chain.back()));
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    root->Cancel();
  });
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Nothing is written and the write end stays open, so the descriptor never becomes ready and
  // only the root's cancel, 40 links up, can end the wait early.
  pollfd fd{p[0], POLLIN, 0};
  EXPECT_EQ(platform::WaitAny(*chain.back(), {&fd, 1}, 10s), platform::WaitResult::Canceled);
  t.join();
  close(p[0]);
  close(p[1]);
}

TEST(Context, WaitAnyReportsWhichDescriptorIsReady) {
  auto ctx = platform::Context::Background();
  int a[2], b[2];
  ASSERT_EQ(pipe(a), 0);
  ASSERT_EQ(pipe(b), 0);
  ASSERT_EQ(write(b[1], "x", 1), 1);
  pollfd fds[2] = {{a[0], POLLIN, 0}, {b[0], POLLIN, 0}};
  EXPECT_EQ(platform::WaitAny(*ctx, fds, 10s), platform::WaitResult::Ready);
  EXPECT_EQ(fds[0].revents, 0);
  EXPECT_NE(fds[1].revents & POLLIN, 0);
  // Nothing ready: the timeout, not a spin and not a false Ready.
  pollfd quiet{a[0], POLLIN, 0};
  EXPECT_EQ(platform::WaitAny(*ctx, {&quiet, 1}, 20ms), platform::WaitResult::Timeout);
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

TEST(Context, WaitReadyErrorsCarryTheirKind) {
  auto ctx = platform::Context::Background();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  platform::Status st = platform::WaitReady(*ctx, p[0], POLLIN, 10ms);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(platform::ErrorKind::Timeout));
  EXPECT_TRUE(platform::Error::Wrap("read", st.error()).Is(platform::ErrorKind::Timeout));
  ctx->Cancel();
  // The context has ended before this wait starts, so the answer must be the cancellation and not
  // a timeout.
  st = platform::WaitReady(*ctx, p[0], POLLIN, 10s);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().IsCanceled());
  close(p[0]);
  close(p[1]);
}

TEST(Ticker, DropsMissedTicks) {
  auto ctx = platform::Context::Background();
  platform::Ticker t(10ms);
  // 55 ms falls between the fifth and sixth tick, so the second Pending has about 5 ms before
  // another is due.
  std::this_thread::sleep_for(55ms);
  EXPECT_TRUE(t.Pending());   // several periods passed: one tick
  EXPECT_FALSE(t.Pending());  // and only one
  EXPECT_TRUE(t.Wait(*ctx));
  ctx->Cancel();
  EXPECT_FALSE(platform::Sleep(*ctx, 10s));
}

}  // namespace
