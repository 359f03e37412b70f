#include "cli/duration.h"

#include <cstdint>
#include <optional>
#include <string>

#include "platform/text/format.h"
#include "platform/text/text.h"

namespace cli {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative duration

std::optional<uint64_t> UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;  // micro sign and Greek mu
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return std::nullopt;
}


// The leading digits of s as an integer; nothing when it passes 2^63.
std::optional<uint64_t> LeadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && platform::IsDigit(s[i]); ++i) {
    if (x > kLimit / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// The leading digits of a fraction: value and 10^(digits kept). Digits past what
// fits are read but dropped, as they cannot change a nanosecond count.
struct Fraction {
  uint64_t value = 0;
  double scale = 1;
};

Fraction LeadingFraction(std::string_view& s) {
  Fraction f;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && platform::IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (f.value > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = f.value * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    f.value = y;
    f.scale *= 10;
  }
  s.remove_prefix(i);
  return f;
}

platform::Error Invalid(std::string_view orig) {
  return platform::Error("invalid duration " + platform::Quote(orig));
}

}  // namespace

platform::Result<platform::Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return platform::Duration{0};
  if (s.empty()) return Invalid(orig);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || platform::IsDigit(s[0]))) return Invalid(orig);
    size_t before = s.size();
    auto whole = LeadingInt(s);
    if (!whole) return Invalid(orig);
    uint64_t v = *whole;
    bool pre = s.size() != before;

    Fraction frac;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      frac = LeadingFraction(s);
      post = s.size() != at;
    }
    if (!pre && !post) return Invalid(orig);  // ".s" or "-.s"

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !platform::IsDigit(s[i])) ++i;
    if (i == 0) return platform::Error("missing unit in duration " + platform::Quote(orig));
    std::string_view name = s.substr(0, i);
    s.remove_prefix(i);
    auto unit = UnitNanos(name);
    if (!unit) {
      return platform::Error("unknown unit " + platform::Quote(name) + " in duration " + platform::Quote(orig));
    }
    if (v > kLimit / *unit) return Invalid(orig);
    v *= *unit;
    if (frac.value > 0) {
      // A double keeps fractions of an hour exact to the nanosecond; the product
      // stays below one unit, so the conversion cannot overflow.
      v += static_cast<uint64_t>(static_cast<double>(frac.value) * (static_cast<double>(*unit) / frac.scale));
      if (v > kLimit) return Invalid(orig);
    }
    // Checked before adding: two components of 2^63 each would wrap to zero.
    if (v > kLimit - total) return Invalid(orig);
    total += v;
  }
  if (neg) return platform::Duration{static_cast<int64_t>(uint64_t{0} - total)};
  if (total > kLimit - 1) return Invalid(orig);
  return platform::Duration{static_cast<int64_t>(total)};
}

}  // namespace cli
