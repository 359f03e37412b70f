/*
 * Tests the text helpers, from single ASCII characters up to turning whole messages into one
 * printable line. Most tests are tables of input and expected output. Several use broken or
 * cut-off UTF-8, since the helpers must neither alter valid multi-byte text nor let invalid bytes
 * through where they escape.
 */
#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The digit and case helpers look at ASCII only: the neighbours of the ranges stay
// out, and no byte of UTF-8 counts as a digit or turns into a letter.
TEST(Text, DigitsAndCaseAreASCIIOnly) {
  std::string digits, lowered;
  // The counter is an int because an 8-bit one would wrap before reaching 256 and never end the
  // loop.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (platform::IsDigit(c)) digits += c;
    // Collects the input bytes that change, which is why the expected string is in capitals.
    if (platform::LowerAscii(c) != c) lowered += c;
  }
  EXPECT_EQ(digits, "0123456789");
  EXPECT_EQ(lowered, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(platform::LowerAscii('Q'), 'q');
  EXPECT_EQ(platform::LowerAscii('@'), '@');  // a bitwise fold would make it '`'
  EXPECT_EQ(platform::LowerAscii('['), '[');
}

TEST(Text, LowerFirstTouchesOnlyAnASCIICapitalInFront) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Connection refused", "connection refused"},
      {"No route to host", "no route to host"},
      {"already lower", "already lower"},
      {"", ""},
      {"\u00c9cole", "\u00c9cole"},  // its first byte, 0xc3, is no letter
      {"NAME Of", "nAME Of"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::LowerFirst(c.in), c.want) << c.in;
}

// Existing text is kept, small values are padded to two digits, and a zero byte is written out
// like any other.
TEST(Text, HexEscapeAppendsTwoLowerCaseDigits) {
  std::string out = "a";
  platform::AppendHexEscape(out, 0x07);
  platform::AppendHexEscape(out, 0x00);
  platform::AppendHexEscape(out, 0xAB);
  EXPECT_EQ(out, "a\\x07\\x00\\xab");
}

// White space inside the text stays. The bytes e2 80 begin U+2009 (e2 80 89), which is trimmed
// when whole, so a match on the first bytes alone would wrongly remove them.
TEST(Text, TrimSpaceRemovesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  m \r\n", "m"},
      {"\t\v\fx\f", "x"},
      {"\u00a0\u3000volume\u2009", "volume"},
      {"", ""},
      {" \n ", ""},
      {"a b", "a b"},
      {"\xe2\x80", "\xe2\x80"},  // a cut-off sequence is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(platform::TrimSpace(c.in), c.want) << c.in;
}

// There is one more piece than there are line feeds, so empty input still gives one empty piece.
TEST(Text, SplitLinesKeepsPieceAfterLastFeed) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(platform::SplitLines("a\nb\n"), (V{"a", "b", ""}));
  EXPECT_EQ(platform::SplitLines("a"), (V{"a"}));
  EXPECT_EQ(platform::SplitLines(""), (V{""}));
}

TEST(Text, FieldsSplitAtRunsOfSpace) {
  using V = std::vector<std::string_view>;
  // The carriage return counts as space, so it does not stick to the last field. Unlike the line
  // split, runs of space and blank input give no empty pieces.
  EXPECT_EQ(platform::Fields("0\tS.monitor\tmodule-null-sink.c\r"), (V{"0", "S.monitor", "module-null-sink.c"}));
  EXPECT_EQ(platform::Fields("  serial   device  product:x "), (V{"serial", "device", "product:x"}));
  EXPECT_EQ(platform::Fields(" \t "), V{});
}

// Invalid input is escaped byte by byte, and decoding resumes at the very next byte: in e2 c3 a9
// only e2 is escaped and the valid pair c3 a9 stays. The overlong slash and the surrogate are
// well-shaped sequences that UTF-8 forbids. Some literals are split in two because a hex escape
// would otherwise swallow the digit after it.
TEST(Text, PrintableEscapesControlsAndWhatIsNotUtf8) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain and multi-byte text kept", "Büro PC €𝄞", "Büro PC €𝄞"},
      {"C0 controls and DEL", "a\x1b[2Jb\r\x7f", "a\\x1b[2Jb\\x0d\\x7f"},
      {"C1 CSI as UTF-8", "x\xc2\x9b" "1m", "x\\xc2\\x9b1m"},
      {"lone C1 byte", "\x9b" "31m", "\\x9b31m"},
      {"invalid bytes", "a\xff\xfe b", "a\\xff\\xfe b"},
      {"cut-off sequence", "caf\xc3", "caf\\xc3"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"valid text after a bad lead byte", "\xe2\xc3\xa9", "\\xe2\xc3\xa9"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::Printable(c.in), c.want) << c.name;
}

// Lines are trimmed, blank ones dropped and the rest joined with " / ". The carriage return of a
// CRLF goes with the trimming, so it never shows as an escape, while one in the middle of a line
// is kept as \x0d.
TEST(Text, OneLineJoinsLinesAndEscapesControls) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"one clean line kept as is", "USB: device R58M — streaming", "USB: device R58M — streaming"},
      {"indented second line",
       "adb forward failed: exit status 1 (first)\n  error: cannot bind listener",
       "adb forward failed: exit status 1 (first) / error: cannot bind listener"},
      {"adb's daemon chatter, CRLF and a trailing feed",
       "* daemon not running; starting now at tcp:5037\r\n* daemon started successfully\r\nerror: no devices\r\n",
       "* daemon not running; starting now at tcp:5037 / * daemon started successfully / error: no devices"},
      {"blank lines dropped", "a\n\n \t\nb", "a / b"},
      {"terminal escapes in a serial", "device X\x1b]0;PWNED\x07\x1b[31mRED\nnext",
       "device X\\x1b]0;PWNED\\x07\\x1b[31mRED / next"},
      {"lone carriage return escaped", "a\rb", "a\\x0db"},
      {"only line feeds", "\n\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::OneLine(c.in), c.want) << c.name;
}

}  // namespace
