#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "osvol/pactl_backend.h"

namespace {

TEST(MuteAnswer, Table) {
  struct Case {
    std::string answer;
    bool muted;
  };
  const Case cases[] = {
      {"Mute: yes\n", true},
      {"Mute: no\n", false},
      {"Mute: YES", true},
      {"Mute: Yes", true},
      {"yEs", true},
      {"eyes", true},  // anywhere, even inside a word
      {"", false},
      {"ye", false},
      {"y e s", false},
      {"Mute: Y\nES", false},
      {"Stummschaltung: nein", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(osvol::muteAnswerSaysYes(c.answer), c.muted);
  }
}

TEST(AveragePercent, Table) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<double> percent;
  };
  const Case cases[] = {
      {"a real stereo answer",
       "Volume: front-left: 32768 /  50% / -18.06 dB,   front-right: 32768 /  50% / -18.06 dB\n"
       "        balance 0.00\n",
       50},
      {"two channels apart", "front-left: 32768 / 50% / x, front-right: 34000 / 52% / y", 51},
      {"uneven mean keeps the fraction", "33% 34%", 33.5},
      {"no percent group", "Volume: front-left: 32768 / -18.06 dB", std::nullopt},
      {"empty", "", std::nullopt},
      {"percent without digits", "% %%", std::nullopt},
      {"digits then a blank", "50 %", std::nullopt},
      {"letters before the sign", "12a%", std::nullopt},
      {"a sign is not part of the group", "-5%", 5},
      {"leading zeros", "007%", 7},
      {"adjacent groups", "1%2%3%", 2},
      {"doubled percent sign", "5%%", 5},
      {"largest 64-bit value", "9223372036854775807%", 9223372036854775807.0},
      {"too large is skipped", "9223372036854775808% 40%", 40},
      {"only too large", "99999999999999999999999%", std::nullopt},
      {"non-ASCII digits do not count", "\u0661\u0662%", std::nullopt},
      {"zero", "0% 0%", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(osvol::averagePercent(c.answer), c.percent);
  }
}

}  // namespace
