/*
 * Checks the text and JSON reports that FormatText and FormatJson build from a Summary and the
 * Stats it points to. Packets given to Stats::Add after the pointer is set show up in the next
 * report, so one Summary can be formatted again as the stream grows. The tests compare either the
 * entire JSON line or just the fragment under test, and print the report when a match fails.
 */
#include "orvalcast-recv/summary.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace receiver {
namespace {

// The JSON form must stay parseable when nothing (or only silence) arrived, where
// the sequence range and the level have no value.
TEST(FormatJson, EmptyValuesAreNull) {
  Stats stats;
  Summary s;
  s.port = 4000;
  s.end = EndReason::Duration;
  s.stats = &stats;
  // Compares the whole line, so key order, number of decimals and the final line feed are all
  // pinned: a key added to FormatJson must be added here too.
  EXPECT_EQ(FormatJson(s),
            "{\"transport\":\"udp\",\"port\":4000,\"end\":\"duration\",\"seconds\":0.000,\"packets\":0,\"bytes\":0,"
            "\"first_seq\":null,\"last_seq\":null,\"lost\":0,\"reordered\":0,\"duplicates\":0,\"restarts\":0,"
            "\"malformed\":0,\"payload_min\":0,\"payload_max\":0,\"frames\":0,\"audio_seconds\":0.000,"
            "\"rms_dbfs\":[null,null],\"peak\":[0,0],\"freq_hz\":[0.0,0.0],\"wav\":null,\"jitter_ms\":null,"
            "\"loss_percent\":0.000,\"longest_gap_packets\":0,\"longest_gap_ms\":0.0,\"late\":0,"
            "\"last_packet_seconds\":null,\"silent_end_seconds\":null,\"discovered\":null}\n");

  // Sequence number 7, high byte first, then four zero bytes of sound. The sequence range gets
  // values, while the level stays null because silence has no finite level in decibels.
  const std::vector<uint8_t> silent = {'O', 'C', 'A', 'U', 0, 0, 0, 7, 0, 0, 0, 0};
  (void)stats.Add(silent);
  s.wavPath = "a \"b\".wav";
  const std::string json = FormatJson(s);
  EXPECT_NE(json.find("\"first_seq\":7,\"last_seq\":7"), std::string::npos) << json;
  EXPECT_NE(json.find("\"rms_dbfs\":[null,null]"), std::string::npos) << json;
  EXPECT_NE(json.find("\"wav\":\"a \\\"b\\\".wav\""), std::string::npos) << json;
}

// A stream that died long before the end shows as such, whatever its loss.
TEST(Summary, AStreamThatStopped) {
  Stats stats;
  for (uint32_t seq = 0; seq < 250; ++seq) {
    std::vector<uint8_t> p = {'O', 'C', 'A', 'U', 0, 0, 0, 0, 0, 0, 0, 0};
    // Sequence numbers 0 to 249 in order, so there is no loss to report and only the time of the
    // last packet tells that the stream died.
    p[6] = static_cast<uint8_t>(seq >> 8);
    p[7] = static_cast<uint8_t>(seq);
    (void)stats.Add(p);
  }
  Summary s;
  s.stats = &stats;
  s.seconds = 45;
  struct Case {
    std::optional<double> last;
    std::string text, json;
  } cases[] = {
      {5.0, "last packet 5.0 s after the start, 40.0 s before the end\n",
       "\"last_packet_seconds\":5.000,\"silent_end_seconds\":40.000"},
      {44.98, "last packet 45.0 s after the start, 0.0 s before the end\n",
       "\"last_packet_seconds\":44.980,\"silent_end_seconds\":0.020"},
  };
  // The silent end is seconds minus lastPacketSeconds: 45 - 5 = 40. The second case shows the
  // rounding: 44.98 becomes 45.0 and 0.0 in the text, but 44.980 and 0.020 in the JSON.
  for (const Case& c : cases) {
    s.lastPacketSeconds = c.last;
    EXPECT_NE(FormatText(s).find(c.text), std::string::npos) << FormatText(s);
    EXPECT_NE(FormatJson(s).find(c.json), std::string::npos) << FormatJson(s);
  }
}

// What came off the network goes into the object as valid JSON whatever its bytes.
TEST(FormatJson, DiscoveredSender) {
  Stats stats;
  Summary s;
  s.stats = &stats;
  s.discovered = FoundService{"Desk \"1\"\x01\xff\xc3\xa9\xc2\x9b\x7f", "orvalcast-desk.local", 0x0A4D0001, 47123};
  const std::string json = FormatJson(s);
  EXPECT_NE(json.find("\"discovered\":{\"instance\":\"Desk \\\"1\\\"\\u0001\\ufffd\xc3\xa9\\u009b\\u007f\","
                      "\"host\":\"orvalcast-desk.local\",\"address\":\"10.77.0.1:47123\"}}"),
            std::string::npos)
      << json;
  // The text form escapes byte by byte instead, so the control character U+009B appears as
  // \xc2\x9b, and quotes stay as they are.
  EXPECT_NE(FormatText(s).find("sender      Desk \"1\"\\x01\\xff\xc3\xa9\\xc2\\x9b\\x7f at 10.77.0.1:47123 (orvalcast-desk.local)\n"),
            std::string::npos)
      << FormatText(s);
}

}  // namespace
}  // namespace receiver
