#include "sender/stream_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace sender {
namespace {

TEST(StreamSlot, OneHolderUntilReleased) {
  StreamSlot slot;
  {
    auto lease = slot.tryAcquire();
    EXPECT_TRUE(lease);
    EXPECT_FALSE(slot.tryAcquire());
    EXPECT_FALSE(slot.tryAcquire());
    // A lease moved on still holds the slot; only the last owner gives it back.
    std::optional<StreamSlot::Lease> moved(std::move(*lease));
    lease.reset();
    EXPECT_FALSE(slot.tryAcquire());
  }
  EXPECT_TRUE(slot.tryAcquire());
}

// -phones: as many holders as places, and a place given back is free again.
TEST(StreamSlot, SeveralPlaces) {
  StreamSlot slot(2);
  auto first = slot.tryAcquire();
  auto second = slot.tryAcquire();
  EXPECT_TRUE(first && second);
  EXPECT_FALSE(slot.tryAcquire());
  EXPECT_EQ(slot.Refusals(), 1u);
  first.reset();
  EXPECT_TRUE(slot.tryAcquire());
}

// Two loops (and more) racing for the slot: never two holders at once, and the
// slot is never lost (after everyone is done it can be taken again). The thread
// sanitizer build runs this too.
TEST(StreamSlot, ContendedByThreads) {
  StreamSlot slot;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<long> wins{0};
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::latch start(kThreads);  // all race from the same moment

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        auto lease = slot.tryAcquire();
        if (!lease) continue;
        if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
        wins.fetch_add(1);
        holders.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(wins.load(), 0);
  EXPECT_TRUE(slot.tryAcquire());
}

// A holder learns that a phone of the other path waited: each refusal counts, a
// taking does not.
TEST(StreamSlot, CountsTheRefusals) {
  StreamSlot slot;
  auto lease = slot.tryAcquire();
  ASSERT_TRUE(lease);
  const uint64_t before = slot.Refusals();
  EXPECT_FALSE(slot.tryAcquire());
  EXPECT_FALSE(slot.tryAcquire());
  EXPECT_EQ(slot.Refusals(), before + 2);
  lease.reset();
  EXPECT_TRUE(slot.tryAcquire());
  EXPECT_EQ(slot.Refusals(), before + 2);
}

}  // namespace
}  // namespace sender
