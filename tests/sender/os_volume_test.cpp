#include "sender/os_volume.h"

#include <fcntl.h>
#include <poll.h>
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
#include "osvol/tracker.h"
#include "platform/log.h"
#include "platform/text.h"
#include "sender/keys.h"
#include "support/fake_tool.h"

namespace {

using osvol::Reading;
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
    EXPECT_EQ(sender::sinkOfDevice(c.dev), c.sink);
  }
  EXPECT_EQ(osvol::target(sender::sinkOfDevice(".monitor")), "@DEFAULT_SINK@");
}

// Returns whatever reading the test put in next.
struct SettableBackend : osvol::backend {
  std::shared_ptr<std::optional<Reading>> next = std::make_shared<std::optional<Reading>>();
  bool available(const Context&) override { return true; }
  std::string name() const override { return "settable"; }
  std::optional<Reading> read(const Context&, const std::string&) override { return *next; }
};

// The whole road from the sink's percent to the gain control: poll, then one bridge tick.
class OsVolumeChain : public ::testing::Test {
 protected:
  OsVolumeChain() {
    auto be = std::make_unique<SettableBackend>();
    next = be->next;
    tracker = osvol::Tracker::WithBackend("", std::chrono::milliseconds(250), std::move(be));
  }
  std::optional<std::string> sinkAt(std::optional<Reading> r) {
    *next = r;
    tracker->pollOnce(*ctx);
    return sender::bridgeTick(tracker->Factor(), *vol, last);
  }
  std::shared_ptr<std::optional<Reading>> next;
  std::shared_ptr<osvol::Tracker> tracker;
  std::shared_ptr<Context> ctx = Context::Background();
  std::unique_ptr<gain::Control> vol = gain::Control::New(1.0);
  double last = -1.0;
};

TEST_F(OsVolumeChain, PercentToQ8) {
  struct Step {
    const char* name;
    double manual;
    std::optional<Reading> reading;
    int32_t osFactor, q8;
    std::optional<std::string> logged;
  };
  const Step steps[] = {
      {"first tick logs though nothing changed", 1.0, std::nullopt, 256, 256,
       "OS volume: 100% (effective phone volume 100%)"},
      {"50% and 52% average to 51", 1.0, Reading{51, false}, 131, 131, "OS volume: 51% (effective phone volume 51%)"},
      {"33%", 1.0, Reading{33, false}, 84, 84, "OS volume: 33% (effective phone volume 33%)"},
      {"150%", 1.0, Reading{150, false}, 384, 384, "OS volume: 150% (effective phone volume 150%)"},
      {"back at 33%", 1.0, Reading{33, false}, 84, 84, "OS volume: 33% (effective phone volume 33%)"},
      {"150% at the user's ceiling", 4.0, Reading{150, false}, 384, 1024,
       "OS volume: 150% (effective phone volume 400%)"},
      {"150% unchanged: no line", 1.0, Reading{150, false}, 384, 384, std::nullopt},
      {"500% at unity", 1.0, Reading{500, false}, 1024, 1024, "OS volume: 500% (effective phone volume 400%)"},
      {"muted", 2.0, Reading{100, true}, 0, 0, "OS volume: 0% (effective phone volume 0%)"},
      {"failed poll while muted", 2.0, std::nullopt, 0, 0, std::nullopt},
      {"unmuted at 100% gives the user's factor back", 2.0, Reading{100, false}, 256, 512,
       "OS volume: 100% (effective phone volume 200%)"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    vol->Set(s.manual);
    EXPECT_EQ(sinkAt(s.reading), s.logged);
    EXPECT_EQ(vol->osFactorValue(), s.osFactor);
    EXPECT_EQ(vol->q8Value(), s.q8);
  }
}

TEST_F(OsVolumeChain, UnchangedFactorLogsNothingButIsStillApplied) {
  ASSERT_TRUE(sinkAt(Reading{50, false}).has_value());
  // A stale value, as a recompute racing with the keyboard thread could leave.
  vol->SetOS(1.0);
  EXPECT_EQ(sinkAt(Reading{50, false}), std::nullopt);
  EXPECT_EQ(vol->osFactorValue(), 128);
  EXPECT_EQ(vol->q8Value(), 128);
}

TEST_F(OsVolumeChain, KeyboardCommandAloneLogsNothingHere) {
  ASSERT_TRUE(sinkAt(Reading{50, false}).has_value());
  EXPECT_EQ(sender::applyVolumeCommand(*vol, "2"), "volume: 200%");
  EXPECT_EQ(sinkAt(Reading{50, false}), std::nullopt);
  EXPECT_EQ(vol->q8Value(), 256);
}

// Sends the log into a pipe whose lines the test waits for, each wait bounded.
class LogPipe {
 public:
  LogPipe() {
    if (pipe2(p_, O_CLOEXEC | O_NONBLOCK) == 0) platform::SetLogFd(p_[1]);
  }
  ~LogPipe() {
    platform::SetLogFd(STDERR_FILENO);
    close(p_[0]);
    close(p_[1]);
  }
  // Reads messages (without time stamps) until every one of want has been seen, in
  // any order; false on time out. All messages read go to seen.
  bool waitFor(std::vector<std::string> want, std::vector<std::string>* seen = nullptr) {
    auto never = Context::Background();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        std::string msg = line.size() > 20 ? line.substr(20) : line;
        if (seen) seen->push_back(msg);
        std::erase(want, msg);
      }
      if (want.empty()) return true;
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) return false;
      if (platform::WaitFd(*never, p_[0], POLLIN, left) != platform::WaitResult::Ready) return false;
      char buf[4096];
      ssize_t n = read(p_[0], buf, sizeof buf);
      if (n > 0) pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int p_[2] = {-1, -1};
  std::string pending_;
};

TEST(StartOSVolume, UnavailableBackendStartsNothing) {
  FakeToolDir fake;  // no pactl on PATH
  LogPipe log;
  auto ctx = Context::WithCancel(Context::Background());
  auto vol = gain::Control::New(1.0);
  sender::OSVolume follower = sender::startOSVolume(ctx, "speakers.monitor", std::chrono::milliseconds(10), *vol);
  std::vector<std::string> seen;
  EXPECT_TRUE(log.waitFor({"OS-volume following unavailable (backend \"pactl\" not usable here)"}, &seen));
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(vol->osFactorValue(), 256);
  ctx->cancel();
}

TEST(StartOSVolume, FollowsTheSinkOfTheCapturedMonitor) {
  FakeToolDir fake;
  fake.tool("pactl",
            "echo \"$*\" >> \"$DIR/calls\"\n"
            "case \"$1\" in\n"
            "get-default-sink) echo spk;;\n"
            "get-sink-mute) [ \"$2\" = spk ] && echo 'Mute: no';;\n"
            "get-sink-volume) [ \"$2\" = spk ] && echo 'Volume: front-left: 16384 /  25% / -36 dB,   "
            "front-right: 16384 /  25% / -36 dB';;\n"
            "esac");
  LogPipe log;
  auto ctx = Context::WithCancel(Context::Background());
  // The threads may outlive this test by a moment after the cancel; the control they
  // hold must stay valid, as it does in the program.
  static std::unique_ptr<gain::Control> keep;  // reachable to the end, as in the program
  keep = gain::Control::New(2.0);
  gain::Control& vol = *keep;
  sender::OSVolume follower = sender::startOSVolume(ctx, "spk.monitor", std::chrono::milliseconds(10), vol);
  std::vector<std::string> seen;
  // The bridge may log before the start line: its thread is already running then.
  EXPECT_TRUE(
      log.waitFor({"following OS volume via pactl (poll 10ms)", "OS volume: 25% (effective phone volume 50%)"}, &seen))
      << ::testing::PrintToString(seen);
  EXPECT_EQ(vol.osFactorValue(), 64);
  ctx->cancel();
}

TEST(StartOSVolume, ChangeReachesTheGainControlWithoutWaitingForATick) {
  FakeToolDir fake;
  ASSERT_EQ(mkfifo(fake.path("go").c_str(), 0600), 0);
  fake.tool("pactl",
            "case \"$1\" in\n"
            "get-default-sink) echo spk;;\n"
            "get-sink-mute) echo 'Mute: no';;\n"
            "get-sink-volume) /bin/cat \"$DIR/volume\";;\n"
            // One sink event once the test says go, then silence until killed.
            "subscribe) echo $$ > \"$DIR/watch.pid\"; read go < \"$DIR/go\"\n"
            "  echo \"Event 'change' on sink #0\"; exec /bin/sleep 60;;\n"
            "esac");
  auto setVolume = [&](const std::string& answer) { std::ofstream(fake.path("volume")) << answer << "\n"; };
  setVolume("Volume: front-left: 16384 /  25% / -36 dB");
  LogPipe log;
  auto ctx = Context::WithCancel(Context::Background());
  static std::unique_ptr<gain::Control> keep;  // reachable to the end, as in the program
  keep = gain::Control::New(2.0);
  // No tick comes within the test: only a wake-up can bring the lines.
  sender::OSVolume follower = sender::startOSVolume(ctx, "spk.monitor", std::chrono::hours(1), *keep);
  std::vector<std::string> seen;
  EXPECT_TRUE(log.waitFor({"following OS volume via pactl (poll 1h0m0s)", "OS volume: 25% (effective phone volume 50%)"},
                          &seen))
      << ::testing::PrintToString(seen);

  setVolume("Volume: front-left: 49152 /  75% / -7.5 dB");
  {
    std::ofstream go(fake.path("go"));
    go << "\n";
  }
  EXPECT_TRUE(log.waitFor({"OS volume: 75% (effective phone volume 150%)"}, &seen)) << ::testing::PrintToString(seen);
  EXPECT_EQ(keep->osFactorValue(), 192);

  // Stopped while the program's context still runs, as when the capture ends on its
  // own: the watch is gone by the time Stop returns.
  const std::string watcher = "/proc/" + std::string(platform::TrimSpace(fake.read("watch.pid"))) + "/stat";
  ASSERT_EQ(access(watcher.c_str(), F_OK), 0) << "the watch is not running";
  follower.Stop();
  EXPECT_NE(access(watcher.c_str(), F_OK), 0) << "the watch outlived the follower";
}

}  // namespace
