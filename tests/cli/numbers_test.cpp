/*
 * Checks the text-to-number parsers for integers, floats and bools, and the formatter that turns a
 * double back into text. The integer and float tests are tables whose rows state a value or one of
 * two kinds of failure, and a switch turns that kind into the matching checks. Failures are told
 * apart by message text, so rewording a message breaks these tests.
 */
#include "cli/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace cli {
namespace {

// Syntax stands for the message "parse error", Range for "value out of range".
enum class Want { Value, Syntax, Range };

struct IntCase {
  std::string in;
  Want want;
  // Read only when want is Value; the failing rows leave it out.
  int64_t value = 0;
};

TEST(ParseInt, Table) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The prefix selects the base, and a plain leading 0 means octal: "017" is 1*8 + 7 = 15. An
  // underscore must stand between two digits or between the prefix and a digit, so "0x_ff" and
  // "0_17" pass while "_1", "1_" and "1__0" do not. The sign comes before the prefix, and the
  // limits are checked on the signed result: 9223372036854775808 fits only with a minus.
  const IntCase cases[] = {
      {"0", Want::Value, 0},
      {"-0", Want::Value, 0},
      {"00", Want::Value, 0},
      {"42", Want::Value, 42},
      {"+42", Want::Value, 42},
      {"-42", Want::Value, -42},
      {"0x1F", Want::Value, 31},
      {"0X1f", Want::Value, 31},
      {"-0x10", Want::Value, -16},
      {"0o17", Want::Value, 15},
      {"0O17", Want::Value, 15},
      {"017", Want::Value, 15},
      {"0b101", Want::Value, 5},
      {"0B101", Want::Value, 5},
      {"1_000", Want::Value, 1000},
      {"0x_ff", Want::Value, 255},
      {"0_17", Want::Value, 15},
      {"9223372036854775807", Want::Value, kMax},
      {"-9223372036854775808", Want::Value, kMin},
      {"0x7fffffffffffffff", Want::Value, kMax},
      {"", Want::Syntax},
      {"+", Want::Syntax},
      {"-", Want::Syntax},
      {"+-1", Want::Syntax},
      {"abc", Want::Syntax},
      {"1.5", Want::Syntax},
      {"1e3", Want::Syntax},
      {"08", Want::Syntax},  // leading 0 means octal
      {"0x", Want::Syntax},
      {"0b", Want::Syntax},
      {"0b102", Want::Syntax},
      {"0xg", Want::Syntax},
      {"1__0", Want::Syntax},
      {"_1", Want::Syntax},
      {"1_", Want::Syntax},
      {"0x_", Want::Syntax},
      {" 1", Want::Syntax},
      {"1 ", Want::Syntax},
      {"9223372036854775808", Want::Range},
      {"-9223372036854775809", Want::Range},
      {"0x8000000000000000", Want::Range},
      {"18446744073709551616", Want::Range},
      {"99999999999999999999x", Want::Range},  // overflow is seen before the bad digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: \"" + c.in + "\"");
    auto r = ParseInt(c.in);
    switch (c.want) {
      case Want::Value:
        // ASSERT ends the test here on a failure, so the dereference below has a value to read.
        ASSERT_TRUE(r.ok()) << r.error().Message();
        EXPECT_EQ(*r, c.value);
        break;
      case Want::Syntax:
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().Message(), "parse error");
        break;
      case Want::Range:
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().Message(), "value out of range");
        break;
    }
  }
}

struct FloatCase {
  std::string in;
  Want want;
  double value = 0;
};

TEST(ParseFloat, Table) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Hexadecimal input scales by a power of two: "0X1.8P1" is 1.5 * 2 = 3. Overflow and underflow
  // are treated differently: "1e400" is a range error, while "1e-400" quietly becomes 0. Infinity
  // is a value when spelled out, but a number that grows too large does not turn into it.
  const FloatCase cases[] = {
      {"1", Want::Value, 1},
      {"0", Want::Value, 0},
      {"1.5", Want::Value, 1.5},
      {"+3", Want::Value, 3},
      {"-2.5e3", Want::Value, -2500},
      {"1E-2", Want::Value, 0.01},
      {"1e+2", Want::Value, 100},
      {".5", Want::Value, 0.5},
      {"5.", Want::Value, 5},
      {"0.1", Want::Value, 0.1},
      {"0x1p-2", Want::Value, 0.25},
      {"0X1.8P1", Want::Value, 3},
      {"0x.8p1", Want::Value, 1},
      {"-0x1Fp0", Want::Value, -31},
      {"1_000.5", Want::Value, 1000.5},
      {"1e1_0", Want::Value, 1e10},
      {"inf", Want::Value, kInf},
      {"+Inf", Want::Value, kInf},
      {"-INFINITY", Want::Value, -kInf},
      {"Infinity", Want::Value, kInf},
      {"1e-400", Want::Value, 0},  // underflow is not an error
      {"4.9e-324", Want::Value, std::numeric_limits<double>::denorm_min()},
      {"1.7976931348623157e308", Want::Value, std::numeric_limits<double>::max()},
      {"", Want::Syntax},
      {".", Want::Syntax},
      {"abc", Want::Syntax},
      {"e5", Want::Syntax},
      {"1e", Want::Syntax},
      {"1e+", Want::Syntax},
      {"1..2", Want::Syntax},
      {"1.5x", Want::Syntax},
      {"1,5", Want::Syntax},
      {" 1", Want::Syntax},
      {"0x", Want::Syntax},
      {"0x1", Want::Syntax},  // hexadecimal needs its p exponent
      {"0x1p", Want::Syntax},
      {"0b1", Want::Syntax},
      {"infin", Want::Syntax},
      {"infx", Want::Syntax},
      {"nan1", Want::Syntax},
      {"-nan", Want::Syntax},
      {"+nan", Want::Syntax},
      {"_1", Want::Syntax},
      {"1_", Want::Syntax},
      {"1__0", Want::Syntax},
      {"1_.5", Want::Syntax},
      {"1e400", Want::Range},
      {"-1e400", Want::Range},
      {"1.8e308", Want::Range},
      {"0x1p1024", Want::Range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: \"" + c.in + "\"");
    auto r = ParseFloat(c.in);
    switch (c.want) {
      case Want::Value:
        ASSERT_TRUE(r.ok()) << r.error().Message();
        // Compared without a tolerance, so the parser must yield the very double the compiler
        // makes from the literal, including for 0.1 and for the smallest subnormal.
        EXPECT_EQ(*r, c.value);
        // 0.0 == -0.0 holds, so the comparison above would miss a wrong sign on zero, for example
        // in the "1e-400" row.
        EXPECT_EQ(std::signbit(*r), std::signbit(c.value));
        break;
      case Want::Syntax:
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().Message(), "parse error");
        break;
      case Want::Range:
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().Message(), "value out of range");
        break;
    }
  }
}

// Kept out of the table because NaN compares unequal to itself and EXPECT_EQ would fail. Letter
// case is free, but the table refuses a sign in front, as in "-nan".
TEST(ParseFloat, NotANumberInAnyCase) {
  for (const char* in : {"nan", "NaN", "NAN", "nAn"}) {
    auto r = ParseFloat(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_TRUE(std::isnan(*r)) << in;
  }
}

TEST(ParseBool, Words) {
  for (const char* in : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto r = ParseBool(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_TRUE(*r) << in;
  }
  for (const char* in : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto r = ParseBool(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_FALSE(*r) << in;
  }
  // Mixed case counts only in the form "True" or "False", so "tRUE" is refused, and so are other
  // numbers and surrounding spaces.
  for (const char* in : {"", "yes", "no", "on", "tRUE", "2", " true"}) {
    auto r = ParseBool(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().Message(), "parse error") << in;
  }
}

TEST(FormatFloat, ShortestTextWithExponentOutsideMinus4To5) {
  // The choice of form follows the decimal exponent, not the number of digits: 123456.5 has
  // exponent 5 and stays plain with seven digits, whereas 1234567 has exponent 6 and becomes
  // 1.234567e+06. At the low end 0.0001 (exponent -4) stays plain and 1e-5 does not. The exponent
  // has a sign and at least two digits.
  const std::pair<double, const char*> cases[] = {
      {1, "1"},
      {0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {100, "100"},
      {123456, "123456"},
      {123456.5, "123456.5"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-5, "1e-05"},
      {2.5e-300, "2.5e-300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Comparing the text also covers the rows that a numeric comparison could not: -0.0 must keep
  // its sign, and NaN has no equal.
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatFloat(v), want);
}

}  // namespace
}  // namespace cli
