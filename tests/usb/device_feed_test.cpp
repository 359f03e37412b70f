#include "usb/device_feed.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/core/context.h"
#include "support/fake_tool.h"
#include "usb/device_list.h"
#include "usb/device_watch.h"

namespace {

using namespace std::chrono_literals;
using platform::Context;

// A device list as track-devices frames it.
std::string Frame(const std::string& list) { return fmt::format("{:04x}{}", list.size(), list); }

// A shell command that prints s byte for byte (printf with s as its format would
// read the backslashes and percents in it).
std::string PrintRaw(const std::string& s) {
  std::string quoted = "'";
  for (char c : s) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return "printf '%s' " + quoted + "'";
}

// An adb whose `devices` lists devices (SER_POLL ready by default), and whose
// track-devices runs track (a shell fragment); every run is logged to $DIR/runs.
void FakeAdb(const FakeToolDir& fake, const std::string& track, const std::string& devices = "SER_POLL\tdevice\n") {
  fake.Tool("adb", "echo \"$*\" >> \"$DIR/runs\"\n"
                   "case \"$1\" in\n"
                   "  devices) " +
                       PrintRaw("List of devices attached\n" + devices + "\n") +
                       " ;;\n"
                       "  track-devices) " +
                       track + " ;;\n"
                               "esac");
}

TEST(DeviceWatch, ReportsTheNewestListThenItsEnd) {
  FakeToolDir fake;
  FakeAdb(fake, PrintRaw(Frame("") + Frame("AAA\toffline\n") + Frame("AAA\tdevice\n")) + "; exit 3");
  auto ctx = Context::Background();
  auto watch = usb::DeviceWatch::Start(*ctx);
  ASSERT_TRUE(watch.ok()) << watch.error().Message();
  std::optional<std::string> newest;
  for (;;) {
    ASSERT_EQ(platform::WaitFd(*ctx, watch->Descriptor(), POLLIN, 10s), platform::WaitResult::Ready);
    auto r = watch->Read();
    if (!r.ok()) {
      EXPECT_EQ(r.error().Message(), "adb track-devices: exit status 3");
      break;
    }
    if (r.value()) newest = r.value();
  }
  EXPECT_EQ(newest, "AAA\tdevice\n");
  EXPECT_FALSE(watch->Read().ok());  // over for good
}

TEST(DeviceWatch, UnframedOutputEndsTheWatch) {
  FakeToolDir fake;
  FakeAdb(fake, "echo 'unknown command track-devices'; exec /bin/sleep 60");
  auto ctx = Context::Background();
  auto watch = usb::DeviceWatch::Start(*ctx);
  ASSERT_TRUE(watch.ok());
  ASSERT_EQ(platform::WaitFd(*ctx, watch->Descriptor(), POLLIN, 10s), platform::WaitResult::Ready);
  auto r = watch->Read();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "adb track-devices: output is not a framed device list");
}

TEST(DeviceFeed, WithoutTrackDevicesAsksAdbDevicesAndSaysSoOnce) {
  FakeToolDir fake;
  FakeAdb(fake, "exit 1");
  auto ctx = Context::Background();
  usb::DeviceFeed feed(2s);
  for (int i = 0; i < 3; ++i) {
    auto list = feed.Current(*ctx);
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(usb::FirstReadyDevice(list->text), "SER_POLL");
  }
  EXPECT_EQ(feed.TakeNotes(),
            std::vector<std::string>{"USB: adb track-devices: exit status 1; asking adb devices every 2 s"});
  // The watch is retried only after its back-off: one try, three polls.
  EXPECT_EQ(fake.read("runs"), "track-devices\ndevices\ndevices\ndevices\n");
}

TEST(DeviceFeed, AWorkingWatchAnswersAndWakesTheWaiterOnAChange) {
  FakeToolDir fake;
  ASSERT_EQ(mkfifo(fake.Path("go").c_str(), 0600), 0);
  // The first list at once; the second when the test says so; then it stays.
  FakeAdb(fake, PrintRaw(Frame("")) + "; read _ < \"$DIR/go\"; " + PrintRaw(Frame("BBB\tdevice\n")) +
                    "; exec /bin/sleep 60");
  auto ctx = Context::Background();
  usb::DeviceFeed feed(60s);
  auto list = feed.Current(*ctx);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->text, "");
  EXPECT_TRUE(list->exact);
  EXPECT_TRUE(feed.Watching());

  std::thread plug([&] { std::ofstream(fake.Path("go")) << "\n"; });
  feed.WaitChange(*ctx);  // returns on the change, long before the poll period
  plug.join();
  list = feed.Current(*ctx);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(usb::FirstReadyDevice(list->text), "BBB");
  EXPECT_EQ(feed.TakeNotes(), std::vector<std::string>{});
  EXPECT_EQ(fake.read("runs"), "track-devices\n");  // no `adb devices` at all
}

TEST(DeviceFeed, AWatchThatEndsFallsBackAtOnce) {
  FakeToolDir fake;
  FakeAdb(fake, PrintRaw(Frame("AAA\tunauthorized\n")) + "; read _ < \"$DIR/go\"; exit 0");
  ASSERT_EQ(mkfifo(fake.Path("go").c_str(), 0600), 0);
  auto ctx = Context::Background();
  usb::DeviceFeed feed(2s);
  auto list = feed.Current(*ctx);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->text, "AAA\tunauthorized\n");

  std::thread end([&] { std::ofstream(fake.Path("go")) << "\n"; });
  feed.WaitChange(*ctx);
  end.join();
  EXPECT_FALSE(feed.Watching());
  list = feed.Current(*ctx);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(usb::FirstReadyDevice(list->text), "SER_POLL");
  EXPECT_EQ(feed.TakeNotes(),
            std::vector<std::string>{"USB: adb track-devices ended; asking adb devices every 2 s"});
}

TEST(DeviceFeed, AnUnreadyDeviceThatStandsIsAskedAboutWithAdbDevices) {
  FakeToolDir fake;
  // The watch shows an unauthorized phone as offline; adb devices tells the truth.
  FakeAdb(fake, PrintRaw(Frame("AAA\toffline\n")) + "; exec /bin/sleep 60", "AAA\tunauthorized\n");
  auto ctx = Context::Background();
  usb::DeviceFeed feed(100ms);
  auto list = feed.Current(*ctx);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->text, "AAA\toffline\n");
  EXPECT_FALSE(list->exact);
  feed.WaitChange(*ctx);  // nothing changes
  for (int i = 0; i < 2; ++i) {
    list = feed.Current(*ctx);
    ASSERT_TRUE(list.ok());
    EXPECT_TRUE(list->exact);
    EXPECT_EQ(usb::ClassifyDevices(list->text).at(0).state, usb::DeviceState::Unauthorized);
  }
  EXPECT_TRUE(feed.Watching());
  EXPECT_EQ(fake.read("runs"), "track-devices\ndevices\ndevices\n");
}

TEST(DeviceFeed, CancelledWaitReturnsAtOnce) {
  FakeToolDir fake;
  FakeAdb(fake, PrintRaw(Frame("")) + "; exec /bin/sleep 60");
  auto ctx = Context::Background();
  usb::DeviceFeed feed(60s);
  ASSERT_TRUE(feed.Current(*ctx).ok());
  ASSERT_TRUE(feed.Watching());
  std::thread stop([&] { ctx->Cancel(); });
  feed.WaitChange(*ctx);
  stop.join();
  SUCCEED();
}

}  // namespace
