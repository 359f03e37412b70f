#include <gtest/gtest.h>

#include "capture/monitors.h"
#include "capture/reader.h"

namespace {

using Names = std::vector<std::string>;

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
  for (const auto& c : cases) EXPECT_EQ(capture::parseMonitorList(c.output), c.want) << c.name;
}

TEST(Capture, ParecArguments) {
  EXPECT_EQ(capture::parecArgs({""}),
            (Names{"--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20"}));
  EXPECT_EQ(capture::parecArgs({"S.monitor"}),
            (Names{"--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20", "--device=S.monitor"}));
}

}  // namespace
