/*
 * Pins the exact text produced for durations, quoted strings and numbers with fixed decimals.
 */
#include "platform/core/duration.h"
#include "platform/text/format.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

// Zero units after the largest are kept, as in 2h0m0s, and 3723 s splits into 3600 + 120 + 3.
// INT64_MIN has no positive counterpart in 64 bits, so its sign cannot simply be flipped.
TEST(Format, DurationShortForm) {
  struct Case {
    platform::Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},           {999ns, "999ns"},      {1500ns, "1.5µs"},
      {250ms, "250ms"},     {1s, "1s"},             {1500ms, "1.5s"},      {90s, "1m30s"},
      {2h, "2h0m0s"},       {-250ms, "-250ms"},     {3723s + 5ms, "1h2m3.005s"},
      {platform::Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::FormatDuration(c.d), c.want) << c.d.count();
}

// A byte that is not valid UTF-8 is escaped as a byte, a no-break space as its code point, and ü
// passes unchanged.
TEST(Format, QuoteEscapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"Desk", "\"Desk\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"Büro", "\"Büro\""},
      {"\xff", "\"\\xff\""},
      {"\u00a0", "\"\\u00a0\""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::Quote(c.in), c.want) << c.in;
}

// 12.5, 13.5 and 1.25 are exact in binary, so they are true ties and go to the even digit.
TEST(Format, FixedRoundsHalfToEven) {
  EXPECT_EQ(platform::Fixed(12.5, 0), "12");
  EXPECT_EQ(platform::Fixed(13.5, 0), "14");
  EXPECT_EQ(platform::Fixed(110.15625, 0), "110");
  EXPECT_EQ(platform::Fixed(0.0, 1), "0.0");
  EXPECT_EQ(platform::Fixed(1.25, 1), "1.2");
}


}  // namespace
