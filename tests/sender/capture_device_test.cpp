#include "sender/capture_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "support/fake_tool.h"
#include "support/log_pipe.h"

namespace {

using platform::Context;

// A pactl whose default sink is the file "default" (none there: it fails, as a
// server that restarts), whose sources are the lines of "sources", and which counts
// its runs in "calls".
void FakePactl(const FakeToolDir& fake) {
  fake.Tool("pactl",
            "echo \"$*\" >> \"$DIR/calls\"\n"
            "case \"$1\" in\n"
            "get-default-sink) [ -f \"$DIR/default\" ] || { echo 'Connection refused' >&2; exit 1; }; "
            "read -r d < \"$DIR/default\"; echo \"$d\";;\n"
            "list) i=0; while read -r s; do printf '%s\\t%s\\tmodule\\ts16le 2ch 48000Hz\\tIDLE\\n' $i \"$s\"; "
            "i=$((i+1)); done < \"$DIR/sources\";;\n"
            "esac");
}

void Write(const FakeToolDir& fake, const std::string& name, const std::string& text) {
  std::ofstream(fake.Path(name), std::ios::trunc) << text;
}

int Calls(const FakeToolDir& fake) {
  std::string calls = fake.read("calls");
  if (calls == "<missing>") return 0;
  return int(std::count(calls.begin(), calls.end(), '\n'));
}

// Without -device, each stream captures the default output as it is when it
// starts: the follower keeps it while its events come (no pactl per stream), and
// else the stream start asks once. A change is said once, at the stream that
// captures it.
TEST(CaptureDevice, EachStreamCapturesTheDefaultOutputOfItsStart) {
  struct Step {
    const char* name;
    std::optional<std::string> defaultSink;  // nullopt: the server does not answer
    enum { None, Live, FollowerHears, NotLive } event;
    std::string device;
    std::vector<std::string> lines;
    int calls;  // pactl runs in this step
  };
  const std::string changedB = sender::CaptureDevice::ChangedLine("B.monitor");
  const std::string changedC = sender::CaptureDevice::ChangedLine("C.monitor");
  const Step steps[] = {
      {"unchanged: no line", "A", Step::None, "A.monitor", {}, 1},
      {"another default: said once", "B", Step::None, "B.monitor", {changedB}, 1},
      {"the same again: no line", "B", Step::None, "B.monitor", {}, 1},
      {"events come: no pactl per stream", "C", Step::Live, "B.monitor", {}, 0},
      {"the follower hears of C", "C", Step::FollowerHears, "C.monitor", {changedC}, 1},
      {"events stop, the server is away: the last one known", std::nullopt, Step::NotLive, "C.monitor",
       {"cannot ask for the default output (get-default-sink: exit status 1: Connection refused); capturing "
        "from the last one known"},
       1},
  };
  FakeToolDir fake;
  FakePactl(fake);
  auto ctx = Context::Background();
  LogPipe log;
  sender::CaptureDevice dev("A.monitor", false);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    std::remove(fake.Path("default").c_str());
    if (s.defaultSink) Write(fake, "default", *s.defaultSink + "\n");
    const int before = Calls(fake);
    if (s.event == Step::Live) dev.EventsLive(true);
    if (s.event == Step::NotLive) dev.EventsLive(false);
    if (s.event == Step::FollowerHears) {
      EXPECT_EQ(dev.SinkNow(*ctx), "C");
    }
    EXPECT_EQ(dev.ForStream(*ctx), s.device);
    EXPECT_EQ(log.Take(), s.lines);
    EXPECT_EQ(Calls(fake) - before, s.calls);
  }
}

// With -device, the named source is captured, whatever the default; when it
// leaves and returns both are said once, and the return restarts the running
// capture (its context ends).
TEST(CaptureDevice, NamedDeviceThatLeavesAndReturns) {
  FakeToolDir fake;
  FakePactl(fake);
  Write(fake, "default", "A\n");
  auto ctx = Context::Background();
  LogPipe log;
  sender::CaptureDevice dev("hs.monitor", true);
  EXPECT_EQ(dev.ForStream(*ctx), "hs.monitor");
  EXPECT_EQ(Calls(fake), 0);
  platform::Ctx capture = dev.CaptureContext(*ctx);

  struct Step {
    const char* name;
    std::string sources;
    std::vector<std::string> lines;
    bool recaptured;
  };
  const Step steps[] = {
      {"there", "A.monitor\nhs.monitor\n", {}, false},
      {"gone", "A.monitor\n",
       {"capture device \"hs.monitor\" left; the sound server captures its default output until it returns"}, false},
      {"still gone", "A.monitor\n", {}, false},
      {"back", "hs.monitor\nA.monitor\n", {"capture device \"hs.monitor\" is back; capturing from it again"}, true},
      {"still there", "hs.monitor\nA.monitor\n", {}, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Write(fake, "sources", s.sources);
    EXPECT_EQ(dev.SinkNow(*ctx), std::nullopt);  // the sink followed stays the named one
    EXPECT_EQ(log.Take(), s.lines);
    EXPECT_EQ(capture->Done(), s.recaptured);
  }
  EXPECT_FALSE(ctx->Done());
  EXPECT_EQ(dev.ForStream(*ctx), "hs.monitor");
}

}  // namespace
