#include "osvol/os_factor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gain/control.h"

namespace {

using osvol::Level;
using osvol::Reading;

// The speakers play a slider at P percent at (P/100)³; on a sink whose monitor
// ignores the slider the phone's factor must do the same, in Q8.
TEST(OSFactor, SliderPercentToQ8FollowsTheServersCurve) {
  struct Case {
    double percent;
    int32_t q8;
  };
  const Case cases[] = {
      {100, 256},
      {50, 32},   // 0.125: -18.06 dB
      {30, 7},    // 0.027 x 256 = 6.9: -31.3 dB, the nearest step to -31.4
      {150, 864},  // 3.375: +10.6 dB
      {0, 0},
      {12.4, 0},   // below 12.5 % the phone is silent...
      {12.5, 1},   // ...from there it plays one step above silence, -48 dB
      {18, 1},
      {19, 2},
      {51, 34},
      {158, 1010},
      {159, gain::maxVol},  // 4.02: 4.0 and above hold at the ceiling
      {500, gain::maxVol},
      {-5, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(osvol::LevelOf(Reading{c.percent, false}).q8, c.q8) << c.percent << "%";
    EXPECT_EQ(osvol::LevelOf(Reading{c.percent, true}), (Level{.tenths = 0, .q8 = 0})) << c.percent << "% muted";
  }
}

// The playback level in dB that a factor gives, against the speakers' own curve.
TEST(OSFactor, PhoneMatchesTheSpeakersWithinHalfADecibel) {
  for (int percent : {100, 90, 75, 50, 40, 30, 25, 150}) {
    const double speakers = 60 * std::log10(percent / 100.0);
    const double phone = 20 * std::log10(osvol::LevelOf(Reading{static_cast<double>(percent), false}).q8 / 256.0);
    EXPECT_NEAR(phone, speakers, 0.5) << percent << "%";
  }
}

TEST(OSFactor, LevelKeepsTheSliderAsTheLogShowsIt) {
  struct Case {
    double percent;
    int64_t tenths;
  };
  const Case cases[] = {{51, 510}, {33.59, 335}, {33.5, 335}, {0, 0}, {-5, 0}, {1e30, std::numeric_limits<int64_t>::max()}};
  for (const auto& c : cases) EXPECT_EQ(osvol::LevelOf(Reading{c.percent, false}).tenths, c.tenths) << c.percent;
  EXPECT_EQ(osvol::kPostVolume, (Level{.tenths = 1000, .q8 = gain::unity}));
}

// The line tells the slider's percent and the user's factor times it, in the
// slider's terms, whatever the phone's factor is.
TEST(OSFactor, LineKeepsTheSlidersNumbers) {
  struct Case {
    double percent;
    bool muted;
    int32_t manual;
    const char* line;
  };
  const Case cases[] = {
      {100, false, 256, "OS volume: 100% (effective phone volume 100%)"},
      {50, false, 256, "OS volume: 50% (effective phone volume 50%)"},
      {51, false, 256, "OS volume: 51% (effective phone volume 51%)"},
      {33, false, 256, "OS volume: 33% (effective phone volume 33%)"},  // 84/256 is 32.8 %
      {150, false, 256, "OS volume: 150% (effective phone volume 150%)"},
      {150, false, 1024, "OS volume: 150% (effective phone volume 400%)"},
      {500, false, 256, "OS volume: 500% (effective phone volume 400%)"},
      {50, false, 282, "OS volume: 50% (effective phone volume 55%)"},
      {100, false, 512, "OS volume: 100% (effective phone volume 200%)"},
      {80, true, 512, "OS volume: 0% (effective phone volume 0%)"},
      // Channels a percent apart: the line has always rounded the tenth it kept.
      {54.5, false, 256, "OS volume: 55% (effective phone volume 55%)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(osvol::OSVolumeLine(osvol::LevelOf(Reading{c.percent, c.muted}), c.manual), c.line);
  }
}

}  // namespace
