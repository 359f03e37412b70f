/*
 * Feeds usb::TrackFrames adb's output in pieces and checks which device lists come out. A frame is
 * four hex digits giving a length in bytes, then that many bytes of list. Reads may cut a frame
 * anywhere, but a prefix that is not hex breaks the reader for good.
 */
#include "usb/track_frames.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// An empty list comes out as "", not as nullopt, so it does not end the loop early.
std::vector<std::string> Lists(usb::TrackFrames& f) {
  std::vector<std::string> out;
  while (auto l = f.Next()) out.push_back(*l);
  return out;
}

TEST(TrackFrames, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;  // the output as it arrives, read by read
    std::vector<std::string> lists;
    bool broken;
  };
  // What adb 1.0.41 printed when a device came, went offline-to-ready.
  const std::string real = "00000017127.0.0.1:5555\toffline\n0016127.0.0.1:5555\tdevice\n";
  const Case cases[] = {
      {"nothing yet", {}, {}, false},
      {"adb's own output in one read", {real}, {"", "127.0.0.1:5555\toffline\n", "127.0.0.1:5555\tdevice\n"}, false},
      {"the same, one byte at a time",
       [&] {
         std::vector<std::string> v;
         for (char c : real) v.emplace_back(1, c);
         return v;
       }(),
       {"", "127.0.0.1:5555\toffline\n", "127.0.0.1:5555\tdevice\n"},
       false},
      {"a length split from its list", {"00", "0bAAA\tdevice", "\n"}, {"AAA\tdevice\n"}, false},
      {"upper-case hex", {"000A", "AAA\tdevice"}, {"AAA\tdevice"}, false},
      {"upper-case hex, complete", {"000BAAA\tdevice\n"}, {"AAA\tdevice\n"}, false},
      {"a list still coming", {"0016127.0.0.1:5555\tdev"}, {}, false},
      {"an unframed answer (an adb without the command)", {"error: unknown command\n"}, {}, true},
      {"a good list, then garbage", {"0000", "zzzz"}, {""}, true},
      {"blank instead of a digit", {" 004abcd"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    usb::TrackFrames f;
    std::vector<std::string> got;
    for (const auto& r : c.reads) {
      f.Feed(r);
      for (auto& l : Lists(f)) got.push_back(l);
    }
    EXPECT_EQ(got, c.lists);
    EXPECT_EQ(f.Broken(), c.broken);
    if (c.broken) {
      EXPECT_FALSE(f.Feed("0000"));
      EXPECT_EQ(f.Next(), std::nullopt);  // nothing after the break is trusted
    }
  }
}

TEST(TrackFrames, LongestListIsAccepted) {
  usb::TrackFrames f;
  std::string list(usb::TrackFrames::MaxList, 'x');
  // "ffff" is 65535, the most four digits can state; the empty frame behind it shows that reading
  // goes on at the right byte.
  f.Feed("ffff" + list + "0000");
  EXPECT_EQ(f.Next(), list);
  EXPECT_EQ(f.Next(), "");
}

}  // namespace
