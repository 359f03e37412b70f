#include "platform/context.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "platform/net.h"
#include "platform/signals.h"
#include "platform/ticker.h"

namespace {

using namespace std::chrono_literals;

TEST(Context, ChildEndsWithParentButNotTheOtherWay) {
  auto root = platform::Context::Background();
  auto child = platform::Context::WithCancel(root);
  child->cancel();
  EXPECT_TRUE(child->done());
  EXPECT_FALSE(root->done());

  auto child2 = platform::Context::WithCancel(root);
  root->cancel();
  EXPECT_TRUE(child2->done());
  EXPECT_TRUE(child2->err().canceled());
}

TEST(Context, TimeoutEndsWaitsAtItsDeadline) {
  auto ctx = platform::Context::WithTimeout(50ms);
  EXPECT_FALSE(ctx->done());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::Sleep(*ctx, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(ctx->done());
}

TEST(Context, CancelWakesBlockedWait) {
  auto root = platform::Context::Background();
  auto child = platform::Context::WithCancel(root);
  auto sock = platform::UdpSocket::Listen(0);
  ASSERT_TRUE(sock.ok());
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    root->cancel();
  });
  uint8_t buf[16];
  auto r = sock->RecvFrom(*child, buf, nullptr, platform::Duration(-1));
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().canceled());
}

TEST(Context, SignalCancelsOnceAndLaterSignalsAreAbsorbed) {
  auto ctx = platform::SignalContext();
  EXPECT_FALSE(ctx->done());
  raise(SIGINT);
  EXPECT_TRUE(ctx->done());
  raise(SIGTERM);  // would end the process if it were not absorbed
  EXPECT_TRUE(ctx->done());
  platform::ReleaseSignals();
}

TEST(Ticker, DropsMissedTicks) {
  auto ctx = platform::Context::Background();
  platform::Ticker t(10ms);
  std::this_thread::sleep_for(55ms);
  EXPECT_TRUE(t.Pending());   // several periods passed: one tick
  EXPECT_FALSE(t.Pending());  // and only one
  EXPECT_TRUE(t.Wait(*ctx));
  ctx->cancel();
  EXPECT_FALSE(platform::Sleep(*ctx, 10s));
}

}  // namespace
