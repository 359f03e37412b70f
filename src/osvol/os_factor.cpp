#include "osvol/os_factor.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "gain/control.h"
#include "platform/text/format.h"

namespace osvol {
namespace {

// trunc(percent × 10), never below 0. Values beyond the 64-bit range saturate and
// NaN gives 0, so no conversion is ever undefined.
int64_t TenthsOf(double percent) {
  double t = std::trunc(percent * 10);
  if (!(t > 0)) return 0;
  if (t >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(t);
}

// The slider as a linear fraction of 1.0, the way the log has always counted it.
double ShownFraction(int64_t tenths) { return static_cast<double>(tenths) / 1000.0; }

}  // namespace

Level LevelOf(const Reading& r) {
  if (r.Muted) return Level{.tenths = 0, .q8 = 0};
  const double x = r.Percent / 100;
  // A negative or NaN percent gives 0, a huge one the ceiling (clampQ8).
  return Level{.tenths = TenthsOf(r.Percent), .q8 = gain::clampQ8(x * x * x)};
}

std::string OSVolumeLine(const Level& level, int32_t manualQ8) {
  const double shown = ShownFraction(level.tenths);
  const int32_t effective = gain::Combine(manualQ8, gain::clampQ8(shown));
  return fmt::format("OS volume: {}% (effective phone volume {}%)", platform::Fixed(shown * 100, 0),
                     platform::Fixed(effective * (1.0 / 256) * 100, 0));
}

}  // namespace osvol
