#include "sender/capture_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "support/fake_tool.h"
#include "support/log_pipe.h"

namespace {

using platform::Context;

// A pactl whose default sink is the file "default" (none there: it fails, as a
// server that restarts), whose sources and sinks are the lines of "sources" and
// "sinks", and which counts its runs in "calls".
void FakePactl(const FakeToolDir& fake) {
  fake.Tool("pactl",
            "echo \"$*\" >> \"$DIR/calls\"\n"
            "case \"$1\" in\n"
            "get-default-sink) [ -f \"$DIR/default\" ] || { echo 'Connection refused' >&2; exit 1; }; "
            "read -r d < \"$DIR/default\"; echo \"$d\";;\n"
            "list) touch \"$DIR/$3\"; i=0; while read -r s; do "
            "printf '%s\\t%s\\tmodule\\ts16le 2ch 48000Hz\\tIDLE\\n' $i \"$s\"; i=$((i+1)); done < \"$DIR/$3\";;\n"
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
    EXPECT_EQ(dev.ForStream(*ctx).value(), s.device);
    EXPECT_EQ(log.Take(), s.lines);
    EXPECT_EQ(Calls(fake) - before, s.calls);
  }
}

// With -device, a stream starts only on a device listed as a source now (a name
// the server does not know would be silently replaced by another sink's monitor),
// "left" is said only of a device that was there, with what happens to the capture,
// and "is back" once a capture reads from it again. Its return restarts the running
// capture (its context ends).
TEST(CaptureDevice, NamedDeviceIsCapturedOnlyWhileItIsASource) {
  const std::string hs = "\"hs.monitor\"";
  const std::string missing =
      "capture device " + hs + " is not a source now (see `-list`); phones will get no audio until it appears";
  const std::string leftCapturing = sender::CaptureDevice::LeftLine("hs.monitor", true);
  const std::string leftIdle = sender::CaptureDevice::LeftLine("hs.monitor", false);
  const std::string back = sender::CaptureDevice::BackLine("hs.monitor");
  EXPECT_EQ(leftCapturing,
            "capture device " + hs + " left; the sound server captures its default output until it returns");
  EXPECT_EQ(leftIdle, "capture device " + hs + " left; phones will get no audio until it returns");
  EXPECT_EQ(back, "capture device " + hs + " is back; capturing from it again");

  struct Step {
    const char* name;
    std::string sources;  // what pactl lists now
    enum { Stream, Watch, Reads, EndStream } what;
    std::string error;  // Stream: the error, empty for a stream on hs.monitor
    std::vector<std::string> lines;
    bool recaptured = false;  // Watch: the running capture's context ended
  };
  const Step steps[] = {
      // Absent at start (the start check said so): not "left", and no stream.
      {"absent at the watch's first look", "A.monitor\n", Step::Watch, "", {}},
      {"a stream while absent", "A.monitor\n", Step::Stream, missing, {}},
      {"a headset that comes late: no back", "A.monitor\nhs.monitor\n", Step::Stream, "", {}},
      {"its capture reads", "", Step::Reads, "", {}},
      {"it leaves under the capture", "A.monitor\n", Step::Watch, "", {leftCapturing}},
      {"still gone", "A.monitor\n", Step::Watch, "", {}},
      {"it returns: the capture restarts, nothing said yet", "A.monitor\nhs.monitor\n", Step::Watch, "", {}, true},
      {"the restarted capture reads", "", Step::Reads, "", {back}},
      {"the stream ends", "", Step::EndStream, "", {}},
      {"it leaves with no capture", "A.monitor\n", Step::Watch, "", {leftIdle}},
      {"a stream is turned away", "A.monitor\n", Step::Stream, missing, {}},
      {"a stream after its return", "hs.monitor\n", Step::Stream, "", {}},
      {"that stream's capture reads", "", Step::Reads, "", {back}},
      {"said once", "", Step::Reads, "", {}},
  };
  FakeToolDir fake;
  FakePactl(fake);
  Write(fake, "default", "A\n");
  auto ctx = Context::Background();
  LogPipe log;
  sender::CaptureDevice dev("hs.monitor", true);
  platform::Ctx capture;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Write(fake, "sources", s.sources);
    switch (s.what) {
      case Step::Stream: {
        auto got = dev.ForStream(*ctx);
        if (s.error.empty()) {
          EXPECT_EQ(got.value(), "hs.monitor");
          capture = dev.CaptureContext(*ctx);
        } else {
          ASSERT_FALSE(got.ok());
          EXPECT_EQ(got.error().Message(), s.error);
          EXPECT_TRUE(got.error().Is(platform::ErrorKind::Capture));
        }
        break;
      }
      case Step::Watch:
        EXPECT_EQ(dev.SinkNow(*ctx), std::nullopt);  // the sink followed stays the named one
        if (capture) {
          EXPECT_EQ(capture->Done(), s.recaptured);
        }
        if (s.recaptured) capture = dev.CaptureContext(*ctx);  // the packet loop starts it again
        break;
      case Step::Reads:
        dev.CaptureRunning();
        break;
      case Step::EndStream:
        capture.reset();
        break;
    }
    EXPECT_EQ(log.Take(), s.lines);
  }
  EXPECT_FALSE(ctx->Done());
}

// A sink's name given for its monitor gets the hint; without pactl the device is
// captured as given, with no word.
TEST(CaptureDevice, NamedDeviceNotListedOrNotListable) {
  auto ctx = Context::Background();
  LogPipe log;
  {
    FakeToolDir fake;
    FakePactl(fake);
    Write(fake, "sources", "hs.monitor\n");
    Write(fake, "sinks", "hs\n");
    sender::CaptureDevice dev("hs", true);
    auto got = dev.ForStream(*ctx);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "capture device \"hs\" is not a source now (see `-list`); phones will get no "
                                     "audio until it appears (did you mean hs.monitor?)");
    EXPECT_EQ(Calls(fake), 2);  // the sources, then the sinks for the hint
  }
  {
    FakeToolDir none;  // nothing on PATH
    sender::CaptureDevice dev("hs.monitor", true);
    EXPECT_EQ(dev.ForStream(*ctx).value(), "hs.monitor");
  }
  EXPECT_EQ(log.Take(), std::vector<std::string>{});
}

}  // namespace
