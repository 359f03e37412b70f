/*
 * Runs usb::ForwardGuard against a fake adb that logs its arguments to a file, then compares that
 * file with the exact commands expected. A forward that adb took on must be followed by one
 * --remove, and a forward that adb refused by none. Guards sit in inner blocks where their
 * destructor matters, so the file is read after they are gone.
 */
#include "usb/forward_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <chrono>
#include <string>
#include <thread>

#include "platform/core/context.h"
#include "support/fake_tool.h"

namespace {

using platform::Context;

// An adb that appends each run's arguments, on one line, to $DIR/runs.
void RecordingAdb(const FakeToolDir& fake, int forwardStatus = 0) {
  // The --remove pattern has to come first, because a removal's arguments also contain "forward".
  // With forwardStatus 1 the forward fails while a removal would still succeed.
  fake.Tool("adb", "echo \"$*\" >> \"$DIR/runs\"\n"
                   "case \"$*\" in *--remove*) exit 0 ;; *forward*) exit " +
                       std::to_string(forwardStatus) + " ;; esac");
}

TEST(ForwardGuard, RemovesOnEveryWayOut) {
  FakeToolDir fake;
  RecordingAdb(fake);
  auto ctx = Context::Background();
  {
    auto guard = usb::ForwardGuard::Open(*ctx, "SER1", 45679);
    ASSERT_TRUE(guard.ok()) << guard.error().Message();
    EXPECT_EQ(fake.read("runs"), "-s SER1 forward tcp:45679 tcp:45679\n");
  }
  EXPECT_EQ(fake.read("runs"),
            "-s SER1 forward tcp:45679 tcp:45679\n"
            "-s SER1 forward --remove tcp:45679\n");
}

TEST(ForwardGuard, RemovesOnceWhenRemovedEarlyOrMoved) {
  FakeToolDir fake;
  RecordingAdb(fake);
  auto ctx = Context::Background();
  {
    // An empty serial leaves out -s, so adb gets just "forward tcp:7 tcp:7".
    auto guard = usb::ForwardGuard::Open(*ctx, "", 7);
    ASSERT_TRUE(guard.ok());
    std::optional<usb::ForwardGuard> moved(std::move(guard.value()));
    moved->Remove();
    // The second call must add no line, and neither may the two destructors at the end of the
    // block, the moved-from guard's included.
    moved->Remove();
  }
  EXPECT_EQ(fake.read("runs"), "forward tcp:7 tcp:7\nforward --remove tcp:7\n");
}

TEST(ForwardGuard, FailedForwardHasNothingToRemove) {
  FakeToolDir fake;
  RecordingAdb(fake, 1);
  auto ctx = Context::Background();
  auto guard = usb::ForwardGuard::Open(*ctx, "SER1", 45679);
  ASSERT_FALSE(guard.ok());
  EXPECT_TRUE(guard.error().Message().starts_with("adb forward failed: exit status 1")) << guard.error().Message();
  EXPECT_EQ(fake.read("runs"), "-s SER1 forward tcp:45679 tcp:45679\n");
}

TEST(ForwardGuard, RemovalRunsAfterTheContextEnded) {
  FakeToolDir fake;
  RecordingAdb(fake);
  auto ctx = Context::Background();
  {
    auto guard = usb::ForwardGuard::Open(*ctx, "SER1", 45679);
    ASSERT_TRUE(guard.ok());
    // Cancelled while the guard is alive, so its destructor has to run adb although ctx is over.
    ctx->Cancel();
  }
  EXPECT_EQ(fake.read("runs"),
            "-s SER1 forward tcp:45679 tcp:45679\n"
            "-s SER1 forward --remove tcp:45679\n");
}

TEST(ForwardGuard, ForwardCutShortByShutdownIsRemovedToo) {
  FakeToolDir fake;
  ASSERT_EQ(mkfifo(fake.Path("started").c_str(), 0600), 0);
  // Opened before adb starts, so its write finds a reader.
  int started = open(fake.Path("started").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(started, 0);
  // The forward is made, then adb hangs until it is killed.
  fake.Tool("adb", "echo \"$*\" >> \"$DIR/runs\"\n"
                   "case \"$*\" in *--remove*) exit 0 ;; esac\n"
                   "echo x > \"$DIR/started\"\n"
                   "exec /bin/sleep 60");
  auto ctx = Context::Background();
  // Open holds this thread until adb ends, so the cancel needs its own. It waits for the fifo,
  // which adb writes after logging the forward; an earlier cancel could leave runs empty.
  std::thread canceller([&] {
    // Bounded, so a broken fake cannot hang the test.
    (void)platform::WaitFd(*Context::Background(), started, POLLIN, std::chrono::seconds(20));
    ctx->Cancel();
  });
  auto guard = usb::ForwardGuard::Open(*ctx, "SER1", 45679);
  // Joined before the close, since the thread may still be polling the descriptor.
  canceller.join();
  close(started);
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(fake.read("runs"),
            "-s SER1 forward tcp:45679 tcp:45679\n"
            "-s SER1 forward --remove tcp:45679\n");
}

}  // namespace
