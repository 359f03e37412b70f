/*
 * Exercises FlagSet from registration through parsing to the usage text. Options are bound to
 * plain variables by pointer, Parse writes the converted values through those pointers, and its
 * ParseResult tells whether parsing succeeded, met a help or version request, or failed with a
 * message. The tests therefore look in two places after a parse: the bound variables and the
 * result. The table tests build a new Fixture for each row, because a parsed value stays in its
 * variable.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace cli {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// One option of every type, plus a checked integer, bound to plain variables.
struct Fixture {
  std::string str;
  int64_t num = 0;
  int64_t count = 0;
  double ratio = 0;
  bool on = false;
  bool quiet = false;
  platform::Duration every{};
  // Declared after the variables, so they exist before the set receives their addresses and
  // outlive it on destruction.
  FlagSet flags{"prog"};

  // The set keeps writing to the members of this very object, so a copy of a Fixture would have
  // flags that still change the first one. Build it in place, as the tests do.
  Fixture() {
    flags.AddString("str", &str, "dflt", "a string");
    flags.AddInt("num", &num, 7, "a number");
    // The check runs on the converted number, not on the text. Its error text ends up after the
    // flag name, as in: invalid value "0" for flag -count: must be at least 1.
    flags.AddInt("count", &count, 3, "a positive number", [](int64_t v) {
      return v < 1 ? platform::Status(platform::Error("must be at least 1")) : platform::Status::Ok();
    });
    flags.AddFloat("ratio", &ratio, 0.5, "a ratio");
    flags.AddBool("on", &on, false, "a switch");
    // The default is true while the member starts as false, so a test can tell that registration
    // wrote it, and "-quiet=false" has something to change.
    flags.AddBool("quiet", &quiet, true, "another switch");
    flags.AddDuration("every", &every, 2s, "a period");
  }
};

// No Parse call is made here: the Add calls alone must overwrite the initial values, such as num
// going from 0 to 7.
TEST(FlagSet, RegistrationStoresTheDefaults) {
  Fixture f;
  EXPECT_EQ(f.str, "dflt");
  EXPECT_EQ(f.num, 7);
  EXPECT_EQ(f.ratio, 0.5);
  EXPECT_FALSE(f.on);
  EXPECT_TRUE(f.quiet);
  EXPECT_EQ(f.every, 2s);
}

// Each case parses args into a fresh set and checks one variable through `check`.
struct OkCase {
  // Label shown by SCOPED_TRACE when the row fails.
  const char* what;
  Args args;
  std::function<void(const Fixture&)> check;
  // Arguments left over once option parsing stops. Rows that omit it demand that nothing is left.
  Args rest = {};
  // Name of the bool option standing directly before the first leftover word, where the user may
  // have meant that word as its value. It stays empty when the option was written with =, when --
  // lies between, or when nothing is left.
  std::string boolBeforeRest = {};
};

TEST(FlagSet, ParsesTheAcceptedForms) {
  // Parsing ends at the first argument that is not an option, at a lone dash, or at --, which is
  // itself removed. An option that needs a value takes the next argument whatever it looks like,
  // so "-str -num" stores "-num". A bool takes a value only through =.
  const OkCase cases[] = {
      {"no arguments", {}, [](const Fixture& f) { EXPECT_EQ(f.num, 7); }},
      {"value in next argument", {"-num", "5"}, [](const Fixture& f) { EXPECT_EQ(f.num, 5); }},
      {"value after =", {"-num=5"}, [](const Fixture& f) { EXPECT_EQ(f.num, 5); }},
      {"two dashes", {"--num", "5"}, [](const Fixture& f) { EXPECT_EQ(f.num, 5); }},
      {"two dashes and =", {"--num=5"}, [](const Fixture& f) { EXPECT_EQ(f.num, 5); }},
      {"negative value", {"-num", "-0x10"}, [](const Fixture& f) { EXPECT_EQ(f.num, -16); }},
      {"last value wins", {"-num", "1", "--num=2"}, [](const Fixture& f) { EXPECT_EQ(f.num, 2); }},
      {"bool alone is true", {"-on"}, [](const Fixture& f) { EXPECT_TRUE(f.on); }},
      {"bool with =", {"-quiet=false"}, [](const Fixture& f) { EXPECT_FALSE(f.quiet); }},
      {"bool with = word", {"--on=T"}, [](const Fixture& f) { EXPECT_TRUE(f.on); }},
      {"bool does not take the next argument",
       {"-quiet", "false", "-num", "5"},
       [](const Fixture& f) {
         // The default was already true; what this shows is that the word "false" was not taken as
         // the value.
         EXPECT_TRUE(f.quiet);
         // Still the default, because parsing stopped at "false" and "-num 5" went to the rest.
         EXPECT_EQ(f.num, 7);
       },
       {"false", "-num", "5"},
       "quiet"},
      {"bool with = before a word is no candidate", {"-quiet=true", "false"}, [](const Fixture&) {}, {"false"}},
      {"bool before -- is no candidate", {"-on", "--", "false"}, [](const Fixture&) {}, {"false"}},
      {"string takes a dash-led next argument", {"-str", "-num"}, [](const Fixture& f) { EXPECT_EQ(f.str, "-num"); }},
      {"empty string after =", {"-str="}, [](const Fixture& f) { EXPECT_EQ(f.str, ""); }},
      {"= inside the value", {"-str=a=b"}, [](const Fixture& f) { EXPECT_EQ(f.str, "a=b"); }},
      {"double", {"-ratio", "0x1p-2"}, [](const Fixture& f) { EXPECT_EQ(f.ratio, 0.25); }},
      {"duration", {"-every=1m30s"}, [](const Fixture& f) { EXPECT_EQ(f.every, 90s); }},
      {"checked value that passes", {"-count", "1"}, [](const Fixture& f) { EXPECT_EQ(f.count, 1); }},
      {"stops at a non-option",
       {"-num", "1", "word", "-num", "2"},
       [](const Fixture& f) { EXPECT_EQ(f.num, 1); },
       {"word", "-num", "2"}},
      {"stops at a lone dash", {"-", "-num", "2"}, [](const Fixture& f) { EXPECT_EQ(f.num, 7); }, {"-", "-num", "2"}},
      {"-- ends the options and is dropped",
       {"--", "-num", "2"},
       [](const Fixture& f) { EXPECT_EQ(f.num, 7); },
       {"-num", "2"}},
      {"after -- comes the rest", {"-on", "--", "--"}, [](const Fixture& f) { EXPECT_TRUE(f.on); }, {"--"}},
      {"-h after a non-option is not read", {"word", "-h"}, [](const Fixture&) {}, {"word", "-h"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    ParseResult r = f.flags.Parse(c.args);
    // Stops before the variable check, since values after a failed parse would only add misleading
    // failures; the parser's message is printed instead.
    ASSERT_EQ(r.kind, ParseResult::Kind::Ok) << r.message;
    c.check(f);
    EXPECT_EQ(r.rest, c.rest);
    EXPECT_EQ(r.boolBeforeRest, c.boolBeforeRest);
  }
}

TEST(FlagSet, HelpRequests) {
  // The last row shows that the request ends parsing at once: "-bogus" would be an error if it
  // were reached. A value attached to the help option, as in "-help=yes", makes no difference.
  const Args cases[] = {
      {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-help=yes"}, {"-num", "1", "-h", "-bogus"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    Fixture f;
    ParseResult r = f.flags.Parse(args);
    EXPECT_EQ(r.kind, ParseResult::Kind::Help);
    // The message is for errors; a help request leaves it empty.
    EXPECT_EQ(r.message, "");
  }
}

TEST(FlagSet, VersionRequests) {
  // Neither name is registered by the Fixture, so the set itself must know it. As with help,
  // "-bogus" behind the request is not reached.
  const Args cases[] = {{"-version"}, {"--version"}, {"-on", "--version", "-bogus"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    Fixture f;
    EXPECT_EQ(f.flags.Parse(args).kind, ParseResult::Kind::Version);
  }
}

TEST(FlagSet, ErrorMessages) {
  // Messages name the option with one dash even if two were typed: "--bogus=1" gives "-bogus". A
  // refused duration reads "parse error" both for a missing unit ("5") and for an excessive size
  // ("9999999999h"), while numbers tell the two apart. In the raw string of the tab row, \t is a
  // backslash and a letter: the value is quoted with escapes, so control characters are not
  // printed as they are.
  const std::pair<Args, std::string> cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-Num", "1"}, "flag provided but not defined: -Num"},
      {{"-num"}, "flag needs an argument: -num"},
      {{"--every"}, "flag needs an argument: -every"},
      {{"-num", "x"}, R"(invalid value "x" for flag -num: parse error)"},
      {{"-num="}, R"(invalid value "" for flag -num: parse error)"},
      {{"-num", "1.5"}, R"(invalid value "1.5" for flag -num: parse error)"},
      {{"-num", "9223372036854775808"}, R"(invalid value "9223372036854775808" for flag -num: value out of range)"},
      {{"-ratio", "abc"}, R"(invalid value "abc" for flag -ratio: parse error)"},
      {{"-ratio=1e400"}, R"(invalid value "1e400" for flag -ratio: value out of range)"},
      {{"-every", "5"}, R"(invalid value "5" for flag -every: parse error)"},
      {{"-every", "9999999999h"}, R"(invalid value "9999999999h" for flag -every: parse error)"},
      {{"-count", "0"}, R"(invalid value "0" for flag -count: must be at least 1)"},
      {{"-count=-0x1"}, R"(invalid value "-0x1" for flag -count: must be at least 1)"},
      {{"-on=maybe"}, R"(invalid boolean value "maybe" for -on: parse error)"},
      {{"--on="}, R"(invalid boolean value "" for -on: parse error)"},
      {{"-num", "tab\there"}, R"(invalid value "tab\there" for flag -num: parse error)"},
      {{"---num"}, "bad flag syntax: ---num"},
      {{"-=5"}, "bad flag syntax: -=5"},
      {{"--=5"}, "bad flag syntax: --=5"},
      {{"-num", "x", "-bogus"}, R"(invalid value "x" for flag -num: parse error)"},  // the first error is reported
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(args[0]);
    Fixture f;
    ParseResult r = f.flags.Parse(args);
    EXPECT_EQ(r.kind, ParseResult::Kind::Error);
    EXPECT_EQ(r.message, want);
  }
}

// "0" is a well-formed integer, so only the check refuses it. The check has to run before the
// store, or count would read 0 here and not its default 3.
TEST(FlagSet, RefusedValueLeavesTheVariableAlone) {
  Fixture f;
  ASSERT_EQ(f.flags.Parse(Args{"-count", "0"}).kind, ParseResult::Kind::Error);
  EXPECT_EQ(f.count, 3);
}

// Registration order below is deliberately not the printed order, so the sorting is really tested.
TEST(FlagSet, UsageSortsByNameAndShowsOnlyNonZeroDefaults) {
  std::string s, quoted, empty;
  int64_t zero = 0, big = 0;
  double none = 0, one = 0, million = 0;
  bool off = false, yes = false;
  platform::Duration never{}, tick{};
  FlagSet flags("./bin/tool");
  flags.AddString("str", &s, "a\"b\n", "quoted default");
  flags.AddString("empty", &empty, "", "no default");
  flags.AddInt("zero", &zero, 0, "no default");
  flags.AddInt("big", &big, -12, "negative default");
  flags.AddFloat("none", &none, 0, "no default");
  flags.AddFloat("one", &one, 1, "float default");
  flags.AddFloat("million", &million, 1e6, "float in exponent form");
  flags.AddBool("off", &off, false, "no default");
  flags.AddBool("Yes", &yes, true, "capitals sort first");
  flags.AddDuration("never", &never, platform::Duration{0}, "no default");
  flags.AddDuration("tick", &tick, 1500ms, "duration default");
  flags.AddString("str-x", &quoted, "x", "dash sorts after the shorter name");
  // Names are ordered by character code: "Yes" comes before "big" since capitals precede small
  // letters, and "str" before "str-x" since a prefix comes first. Bool options show no type word.
  // Zero, false and empty defaults are left out, string defaults are quoted and escaped, and
  // 1500ms is written as 1.5s. The help text sits on its own line after four spaces and a tab.
  EXPECT_EQ(flags.Usage(),
            "Usage of ./bin/tool:\n"
            "  -Yes\n"
            "    \tcapitals sort first (default true)\n"
            "  -big int\n"
            "    \tnegative default (default -12)\n"
            "  -empty string\n"
            "    \tno default\n"
            "  -million float\n"
            "    \tfloat in exponent form (default 1e+06)\n"
            "  -never duration\n"
            "    \tno default\n"
            "  -none float\n"
            "    \tno default\n"
            "  -off\n"
            "    \tno default\n"
            "  -one float\n"
            "    \tfloat default (default 1)\n"
            "  -str string\n"
            "    \tquoted default (default \"a\\\"b\\n\")\n"
            "  -str-x string\n"
            "    \tdash sorts after the shorter name (default \"x\")\n"
            "  -tick duration\n"
            "    \tduration default (default 1.5s)\n"
            "  -zero int\n"
            "    \tno default\n");
}

}  // namespace
}  // namespace cli
