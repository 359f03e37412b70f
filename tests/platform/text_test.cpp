#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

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

TEST(Text, SplitLinesKeepsPieceAfterLastFeed) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(platform::SplitLines("a\nb\n"), (V{"a", "b", ""}));
  EXPECT_EQ(platform::SplitLines("a"), (V{"a"}));
  EXPECT_EQ(platform::SplitLines(""), (V{""}));
}

TEST(Text, FieldsSplitAtRunsOfSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(platform::Fields("0\tS.monitor\tmodule-null-sink.c\r"), (V{"0", "S.monitor", "module-null-sink.c"}));
  EXPECT_EQ(platform::Fields("  serial   device  product:x "), (V{"serial", "device", "product:x"}));
  EXPECT_EQ(platform::Fields(" \t "), V{});
}

TEST(Text, PrintableEscapesControlCharacters) {
  EXPECT_EQ(platform::Printable("Büro PC"), "Büro PC");
  EXPECT_EQ(platform::Printable("a\x1b[2Jb\r\x7f"), "a\\x1b[2Jb\\x0d\\x7f");
  EXPECT_EQ(platform::Printable("x\xc2\x9b" "1m"), "x\\xc2\\x9b1m");  // CSI as a C1 control
}

}  // namespace
