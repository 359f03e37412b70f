/*
 * Pins down which texts ParseDuration turns into a nanosecond count and what it answers to the
 * texts it refuses. One table pairs inputs with durations, the other pairs inputs with whole error
 * messages, and a loop passes the rows to the parser one at a time. Rows share no state, so their
 * order carries no meaning.
 */
#include "cli/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace cli {
namespace {

using namespace std::chrono_literals;
using platform::Duration;

TEST(ParseDuration, Accepted) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // A value is a sum of number-and-unit parts under one leading sign: "1m30s" is 60s + 30s = 90s.
  // A bare "0", signed or not, is the one number here that needs no unit. The lowest count has a
  // magnitude one above the highest, so 9223372036854775808ns passes with a minus sign and is
  // refused without it.
  const std::pair<std::string, Duration> cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"5ns", 5ns},
      {"+5ns", 5ns},
      {"1us", 1us},
      {"1\u00b5s", 1us},  // micro sign
      {"1\u03bcs", 1us},  // Greek small mu
      {"250ms", 250ms},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1m30s", 90s},
      {"1.5h", 5400s},
      {"0.5h", 1800s},
      {"-2h", -2h},
      {"-1.5s", -1500ms},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"1s1s", 2s},  // units may repeat
      {"1.0000000001s", 1s},  // below a nanosecond is dropped
      {"0.000000001s", 1ns},
      {"1.12345678901234567890123s", 1123456789ns},  // more fraction digits than fit
      {"9223372036854775807ns", Duration{kMax}},
      {"2562047h47m16.854775807s", Duration{kMax}},
      {"-9223372036854775808ns", Duration{kMin}},
      {"-2562047h47m16.854775808s", Duration{kMin}},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE("input: \"" + in + "\"");
    auto r = ParseDuration(in);
    // ASSERT leaves the test at the first refused row, so the value below is not read from a
    // failed result.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->count(), want.count());
  }
}

TEST(ParseDuration, Refused) {
  // The unit is the run of characters up to the next digit or dot, which is why "1h-1m" reports
  // "h-" and "1e3s" reports "e". In "1.5.5s" a second dot follows 1.5 at once, so the unit is
  // missing.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"(invalid duration "")"},
      {"-", R"(invalid duration "-")"},
      {"+", R"(invalid duration "+")"},
      {"s", R"(invalid duration "s")"},
      {".s", R"(invalid duration ".s")"},
      {"-.s", R"(invalid duration "-.s")"},
      {"--1s", R"(invalid duration "--1s")"},
      {" 1s", R"(invalid duration " 1s")"},
      {"5", R"(missing unit in duration "5")"},
      {"00", R"(missing unit in duration "00")"},
      {"1.5.5s", R"(missing unit in duration "1.5.5s")"},
      {"1x", R"(unknown unit "x" in duration "1x")"},
      {"1S", R"(unknown unit "S" in duration "1S")"},
      {"1 s", R"(unknown unit " s" in duration "1 s")"},
      {"1e3s", R"(unknown unit "e" in duration "1e3s")"},
      {"1h-1m", R"(unknown unit "h-" in duration "1h-1m")"},
      {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
      {"2562047h47m16.854775808s", R"(invalid duration "2562047h47m16.854775808s")"},
      {"-9223372036854775809ns", R"(invalid duration "-9223372036854775809ns")"},
      {"100000000000000000000ns", R"(invalid duration "100000000000000000000ns")"},
      {"2562048h", R"(invalid duration "2562048h")"},
      // Two halves of 2^64 must not wrap around to zero.
      {"9223372036854775808ns9223372036854775808ns",
       R"(invalid duration "9223372036854775808ns9223372036854775808ns")"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE("input: \"" + in + "\"");
    auto r = ParseDuration(in);
    ASSERT_FALSE(r.ok()) << r->count();
    EXPECT_EQ(r.error().Message(), want);
  }
}

}  // namespace
}  // namespace cli
