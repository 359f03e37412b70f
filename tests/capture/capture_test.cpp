/*
 * Checks how the source listing of pactl is parsed, in which locale pactl is run, and which
 * arguments parec gets. The parsers take text directly. DefaultMonitor and ListMonitors go through
 * a real child process, with a shell script standing in for pactl.
 */
#include <gtest/gtest.h>

#include "capture/monitors.h"
#include "capture/reader.h"
#include "platform/core/context.h"
#include "support/fake_tool.h"

namespace {

using Names = std::vector<std::string>;

// ".monitor" may stand anywhere in the second field, so usb.monitor.x is kept. Tabs and spaces
// both separate fields, and a last line without a newline still counts.
TEST(Monitors, ParseKeepsSecondFieldsNamingMonitors) {
  struct Case {
    const char* name;
    std::string output;
    Names want;
  } cases[] = {
      {"none", "0\talsa_input.pci\tmodule-alsa-card.c\ts16le 2ch 44100Hz\tSUSPENDED\n", {}},
      {"two of three",
       "0\tS.monitor\tmodule-null-sink.c\ts16le 2ch 48000Hz\tIDLE\n"
       "1\tmic\tmodule-alsa-card.c\ts16le 2ch 44100Hz\tRUNNING\n"
       "2\tusb.monitor.x\tmodule-alsa-card.c\ts16le 2ch 44100Hz\tIDLE\n",
       {"S.monitor", "usb.monitor.x"}},
      {"one-field lines and blanks skipped", "S.monitor\n\n  \n1 a.monitor", {"a.monitor"}},
      {"crlf and spaces", "0  x.monitor \r\n", {"x.monitor"}},
      {"first field never counts", "a.monitor b\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(capture::ParseMonitorList(c.output), c.want) << c.name;
}

TEST(Sources, ParseKeepsEverySecondField) {
  const std::string out =
      "0\tS.monitor\tmodule-null-sink.c\ts16le 2ch 48000Hz\tIDLE\n"
      "\n"
      "1\tmic\tmodule-alsa-card.c\ts16le 2ch 44100Hz\tRUNNING\r\n"
      "lonely\n";
  // Unlike ParseMonitorList this keeps mic; "lonely" is dropped for want of a second field.
  EXPECT_EQ(capture::ParseSourceList(out), (Names{"S.monitor", "mic"}));
}

// pactl runs in the C locale, whatever the user's language; the capture child
// parec keeps the user's environment.
TEST(Monitors, PactlIsAskedInTheCLocale) {
  FakeToolDir fake;
  // A child that merely inherited this value would fail the script's first check and exit with 1.
  ScopedEnv lcAll("LC_ALL", "fr_FR.UTF-8");
  fake.Tool("pactl",
            "[ \"$LC_ALL\" = C ] || { echo \"pactl in $LC_ALL\" >&2; exit 1; }\n"
            "case \"$1\" in\n"
            "get-default-sink) echo S;;\n"
            "list) printf '0\\tS.monitor\\tmodule-null-sink.c\\ts16le 2ch 48000Hz\\tIDLE\\n';;\n"
            "esac");
  auto ctx = platform::Context::Background();
  auto monitor = capture::DefaultMonitor(*ctx);
  ASSERT_TRUE(monitor.ok()) << monitor.error().Message();
  // The script names only the sink, S; the expected result is the monitor source that belongs to
  // it.
  EXPECT_EQ(*monitor, "S.monitor");
  auto list = capture::ListMonitors(*ctx);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_EQ(*list, Names{"S.monitor"});
}

TEST(Capture, ParecArguments) {
  // An empty source leaves --device out altogether instead of passing it without a value.
  EXPECT_EQ(capture::ParecArgs({""}),
            (Names{"--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20"}));
  EXPECT_EQ(capture::ParecArgs({"S.monitor"}),
            (Names{"--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20", "--device=S.monitor"}));
}

}  // namespace
