#include "cli/numbers.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <optional>

#include "platform/text/text.h"

namespace cli {
namespace {

// Whether the underscores in s each sit between two digits (a base prefix counts
// as a digit), so 1_000 and 0x_1 pass while _1, 1_, 1__0 and 1_.5 fail.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (platform::LowerAscii(s[1]) == 'b' || platform::LowerAscii(s[1]) == 'o' || platform::LowerAscii(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = platform::LowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (platform::IsDigit(c) || (hex && platform::LowerAscii(c) >= 'a' && platform::LowerAscii(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned magnitude with the base taken from its prefix. A range error wins
// over anything found later in the text, as the digits are read left to right.
platform::Result<uint64_t> ParseMagnitude(std::string_view s) {
  if (s.empty()) return ErrSyntax();
  std::string_view digits = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && platform::LowerAscii(s[1]) == 'b') {
      base = 2;
      digits.remove_prefix(2);
    } else if (s.size() >= 3 && platform::LowerAscii(s[1]) == 'o') {
      base = 8;
      digits.remove_prefix(2);
    } else if (s.size() >= 3 && platform::LowerAscii(s[1]) == 'x') {
      base = 16;
      digits.remove_prefix(2);
    } else {
      base = 8;
      digits.remove_prefix(1);
    }
  }
  const uint64_t cutoff = UINT64_MAX / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : digits) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (platform::IsDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (platform::LowerAscii(c) >= 'a' && platform::LowerAscii(c) <= 'z') {
      d = static_cast<unsigned>(platform::LowerAscii(c) - 'a' + 10);
    } else {
      return ErrSyntax();
    }
    if (d >= base) return ErrSyntax();
    if (n >= cutoff) return ErrRange();
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) return ErrRange();
    n = n1;
  }
  if (underscores && !UnderscoreOK(s)) return ErrSyntax();
  return n;
}

// inf, infinity (optionally signed) and nan, any letter case. Returns the value and
// how many bytes it took, or nothing when s does not start with one of them.
struct Special {
  double value;
  size_t length;
};

size_t CommonPrefixIgnoreCase(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && platform::LowerAscii(s[n]) == word[n]) ++n;
  return n;
}

std::optional<Special> ReadSpecial(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double sign = 1;
  size_t nsign = 0;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    nsign = 1;
    s.remove_prefix(1);
  } else if (platform::LowerAscii(s[0]) == 'n') {
    if (CommonPrefixIgnoreCase(s, "nan") == 3) return Special{std::nan(""), 3};
    return std::nullopt;
  }
  if (s.empty() || platform::LowerAscii(s[0]) != 'i') return std::nullopt;
  size_t n = CommonPrefixIgnoreCase(s, "infinity");
  // Anything between "inf" and "infinity" counts as "inf" followed by junk.
  if (n > 3 && n < 8) n = 3;
  if (n == 3 || n == 8) return Special{sign * HUGE_VAL, nsign + n};
  return std::nullopt;
}

// Checks the float grammar and returns how many bytes form a number (0 when none
// does). Underscores are checked here; the caller strips them before converting.
size_t ScanFloat(std::string_view s) {
  size_t i = 0;
  bool underscores = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && platform::LowerAscii(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool sawdot = false;
  bool sawdigits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawdot) break;
      sawdot = true;
    } else if (platform::IsDigit(c) || (hex && platform::LowerAscii(c) >= 'a' && platform::LowerAscii(c) <= 'f')) {
      sawdigits = true;
    } else {
      break;
    }
  }
  if (!sawdigits) return 0;
  const char expChar = hex ? 'p' : 'e';
  if (i < s.size() && platform::LowerAscii(s[i]) == expChar) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !platform::IsDigit(s[i])) return 0;
    for (; i < s.size() && (platform::IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return 0;  // a hexadecimal mantissa needs its exponent
  }
  if (underscores && !UnderscoreOK(s.substr(0, i))) return 0;
  return i;
}

// Decimal and hexadecimal text to double, correctly rounded, whatever the
// process locale says about the decimal point.
double ConvertFloat(const std::string& text) {
  return strtod_l(text.c_str(), nullptr, platform::CLocale());
}

}  // namespace

platform::Error ErrSyntax() { return platform::Error("parse error"); }
platform::Error ErrRange() { return platform::Error("value out of range"); }

platform::Result<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return ErrSyntax();
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto mag = ParseMagnitude(s);
  if (!mag) return mag.error();
  constexpr uint64_t limit = uint64_t{1} << 63;
  if (!neg && *mag >= limit) return ErrRange();
  if (neg && *mag > limit) return ErrRange();
  // Two's complement negation in unsigned, so -2^63 needs no special case.
  uint64_t bits = neg ? uint64_t{0} - *mag : *mag;
  return static_cast<int64_t>(bits);
}

platform::Result<double> ParseFloat(std::string_view s) {
  if (auto special = ReadSpecial(s)) {
    if (special->length != s.size()) return ErrSyntax();
    return special->value;
  }
  size_t n = ScanFloat(s);
  if (n == 0 || n != s.size()) return ErrSyntax();
  std::string text;
  text.reserve(s.size());
  for (char c : s) {
    if (c != '_') text.push_back(c);
  }
  double v = ConvertFloat(text);
  if (std::isinf(v)) return ErrRange();
  return v;
}

platform::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return ErrSyntax();
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest round-trip digits, in the form [-]d[.ddd]e±XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) return sci;

  std::string out;
  size_t start = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    start = 1;
  }
  std::string digits;
  for (size_t i = start; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  const int nd = static_cast<int>(digits.size());
  const int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0";
  } else {
    for (int i = 0; i < dp; ++i) out.push_back(i < nd ? digits[static_cast<size_t>(i)] : '0');
  }
  if (nd > dp) {
    out.push_back('.');
    for (int i = dp; i < nd; ++i) out.push_back(i < 0 ? '0' : digits[static_cast<size_t>(i)]);
  }
  return out;
}

}  // namespace cli
