#include "sender/os_volume.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gain/control.h"
#include "osvol/pactl_backend.h"
#include "platform/text/text.h"
#include "support/fake_tool.h"
#include "support/log_pipe.h"

namespace {

using platform::Context;

TEST(SinkOfDevice, Table) {
  struct Case {
    std::string dev, sink;
  };
  const Case cases[] = {
      {"speakers.monitor", "speakers"},
      {"speakers", "speakers"},
      {"a.monitor.monitor", "a.monitor"},
      {".monitor", ""},
      {"monitor", "monitor"},
      {"speakers.Monitor", "speakers.Monitor"},
      {"speakers.monitor ", "speakers.monitor "},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dev);
    EXPECT_EQ(sender::SinkOfDevice(c.dev), c.sink);
  }
  EXPECT_EQ(osvol::target(sender::SinkOfDevice(".monitor")), "@DEFAULT_SINK@");
}

TEST(StartOSVolume, UnavailableBackendStartsNothing) {
  FakeToolDir fake;  // no pactl on PATH
  LogPipe log;
  auto ctx = Context::WithCancel(*Context::Background());
  auto vol = gain::Control::New(1.0);
  sender::OSVolume follower = sender::startOSVolume(*ctx, "speakers.monitor", std::chrono::milliseconds(10), *vol);
  std::vector<std::string> seen;
  EXPECT_TRUE(log.WaitFor({"OS-volume following unavailable (backend \"pactl\" not usable here)"}, &seen));
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(vol->OSFactorValue(), 256);
  ctx->Cancel();
}

TEST(StartOSVolume, FollowsTheSinkOfTheCapturedMonitor) {
  FakeToolDir fake;
  fake.Tool("pactl",
            "echo \"$*\" >> \"$DIR/calls\"\n"
            "case \"$1\" in\n"
            "get-default-sink) echo spk;;\n"
            "get-sink-mute) [ \"$2\" = spk ] && echo 'Mute: no';;\n"
            "get-sink-volume) [ \"$2\" = spk ] && echo 'Volume: front-left: 16384 /  25% / -36 dB,   "
            "front-right: 16384 /  25% / -36 dB';;\n"
            "esac");
  LogPipe log;
  auto ctx = Context::WithCancel(*Context::Background());
  // The threads may outlive this test by a moment after the cancel; the control they
  // hold must stay valid, as it does in the program.
  static std::unique_ptr<gain::Control> keep;  // reachable to the end, as in the program
  keep = gain::Control::New(2.0);
  gain::Control& vol = *keep;
  sender::OSVolume follower = sender::startOSVolume(*ctx, "spk.monitor", std::chrono::milliseconds(10), vol);
  std::vector<std::string> seen;
  EXPECT_TRUE(
      log.WaitFor({"following OS volume via pactl (poll 10ms)", "OS volume: 25% (effective phone volume 50%)"}, &seen))
      << ::testing::PrintToString(seen);
  EXPECT_EQ(vol.OSFactorValue(), 4);  // 0.25³
  EXPECT_EQ(vol.Q8Value(), 8);
  ctx->Cancel();
}

TEST(StartOSVolume, ChangeReachesTheGainControlAtOnce) {
  FakeToolDir fake;
  ASSERT_EQ(mkfifo(fake.Path("go").c_str(), 0600), 0);
  fake.Tool("pactl",
            "case \"$1\" in\n"
            "get-default-sink) echo spk;;\n"
            "get-sink-mute) echo 'Mute: no';;\n"
            "get-sink-volume) /bin/cat \"$DIR/volume\";;\n"
            // One sink event once the test says go, then silence until killed.
            "subscribe) echo $$ > \"$DIR/watch.pid\"; read go < \"$DIR/go\"\n"
            "  echo \"Event 'change' on sink #0\"; exec /bin/sleep 60;;\n"
            "esac");
  auto setVolume = [&](const std::string& answer) { std::ofstream(fake.Path("volume")) << answer << "\n"; };
  setVolume("Volume: front-left: 16384 /  25% / -36 dB");
  LogPipe log;
  auto ctx = Context::WithCancel(*Context::Background());
  static std::unique_ptr<gain::Control> keep;  // reachable to the end, as in the program
  keep = gain::Control::New(2.0);
  // No tick comes within the test: only the change event can bring the line.
  sender::OSVolume follower = sender::startOSVolume(*ctx, "spk.monitor", std::chrono::hours(1), *keep);
  std::vector<std::string> seen;
  EXPECT_TRUE(log.WaitFor({"following OS volume via pactl (poll 1h0m0s)", "OS volume: 25% (effective phone volume 50%)"},
                          &seen))
      << ::testing::PrintToString(seen);

  setVolume("Volume: front-left: 49152 /  75% / -7.5 dB");
  {
    std::ofstream go(fake.Path("go"));
    go << "\n";
  }
  EXPECT_TRUE(log.WaitFor({"OS volume: 75% (effective phone volume 150%)"}, &seen)) << ::testing::PrintToString(seen);
  EXPECT_EQ(keep->OSFactorValue(), 108);  // 0.75³

  // Stopped while the program's context still runs, as when the capture ends on its
  // own: the watch is gone by the time Stop returns.
  const std::string watcher = "/proc/" + std::string(platform::TrimSpace(fake.read("watch.pid"))) + "/stat";
  ASSERT_EQ(access(watcher.c_str(), F_OK), 0) << "the watch is not running";
  follower.Stop();
  EXPECT_NE(access(watcher.c_str(), F_OK), 0) << "the watch outlived the follower";
}

}  // namespace
