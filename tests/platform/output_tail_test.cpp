/*
 * Tests a bounded buffer that takes output in pieces and keeps only the latest bytes. The tests
 * fill it through append, then read Kept for the raw bytes or LastLine for the last line that is
 * not blank, with control and invalid bytes escaped.
 */
#include "platform/process/output_tail.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(OutputTail, LastLine) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {"nothing", {}, ""},
      {"one line without end", {"Connection refused"}, "Connection refused"},
      {"last of several", {"first\nsecond\n"}, "second"},
      {"blank lines after it", {"Stream error: No such entity\n\n  \r\n"}, "Stream error: No such entity"},
      {"crlf", {"a\r\nb\r\n"}, "b"},
      {"split over writes", {"Connection fa", "ilure: refused", "\n"}, "Connection failure: refused"},
      {"controls escaped", {"bad\x1b[31m\x7f\n"}, "bad\\x1b[31m\\x7f"},
      {"c1 and invalid bytes escaped", {"x\xc2\x9b" "1\xff\n"}, "x\\xc2\\x9b1\\xff"},
      {"utf-8 kept", {"Gerät nicht gefunden\n"}, "Gerät nicht gefunden"},
  };
  for (const auto& c : cases) {
    platform::OutputTail tail;
    for (const auto& w : c.writes) tail.append(w);
    EXPECT_EQ(tail.LastLine(), c.want) << c.name;
  }
}

TEST(OutputTail, KeepsOnlyTheLastBytes) {
  platform::OutputTail tail;
  const std::string noise(3000, 'n');
  tail.append(noise);
  // Together the two writes are 3000 + 3012 bytes, more than the buffer holds, so the oldest must
  // go while the order of the rest stays intact.
  tail.append(noise + "\nlast words\n");
  EXPECT_EQ(tail.Kept().size(), platform::OutputTail::Capacity);
  EXPECT_EQ(tail.LastLine(), "last words");
  EXPECT_TRUE(tail.Kept().ends_with("n\nlast words\n"));

  // One write larger than the whole buffer replaces everything kept before with its own last
  // bytes.
  const std::string huge = std::string(10000, 'h') + "\nend";
  tail.append(huge);
  EXPECT_EQ(tail.Kept(), std::string_view(huge).substr(huge.size() - platform::OutputTail::Capacity));
  EXPECT_EQ(tail.LastLine(), "end");
}

}  // namespace
