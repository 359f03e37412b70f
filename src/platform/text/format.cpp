/*
 * Builds the text forms of strings, durations and decimals. Quote walks its input with DecodeUtf8
 * and gives each character a short escape, its own bytes or a numeric escape, with the local
 * Printable deciding which may stay as they are. FormatDuration uses integer arithmetic
 * throughout, so no digit is lost to rounding.
 */
#include "platform/text/format.h"

#include "platform/text/text.h"
#include "platform/text/utf8.h"

#include <cstdint>
#include <cstdio>
#include <cwctype>

namespace platform {
namespace {

// Takes one code point, unlike the string function of the same name in text.h; the argument type
// picks between them.
bool Printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
  if (cp == 0xAD) return false;                 // soft hyphen
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  // The mask drops the plane and the lowest bit, so one test catches the last two code points of
  // every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;        // non-characters
  if (cp >= 0xF0000) return false;
  // Spaces other than U+0020 are printed escaped.
  if (cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || cp == 0x202F || cp == 0x205F ||
      cp == 0x3000)
    return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    Utf8Char ch = DecodeUtf8(s, i);
    const char32_t cp = ch.code;
    const size_t len = ch.size;
    if (!ch.valid) {
      // Only this one byte is escaped, so the byte after it gets its own chance to start a valid
      // character.
      AppendHexEscape(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (Printable(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          AppendHexEscape(out, static_cast<unsigned char>(cp));
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Work in unsigned so the most negative value needs no special case.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);

  // Writes v / 10^prec with the trailing zeros of the fraction dropped.
  auto frac = [](uint64_t v, int prec) {
    // Digits come off the low end, and print turns on at the first one that is not zero, so inner
    // zeros stay. For v = 1050 and prec = 3 the digits are 0 (dropped), 5 and 0, which gives "05"
    // and then "1.05".
    std::string digits;
    bool print = false;
    for (int k = 0; k < prec; ++k) {
      unsigned digit = v % 10;
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    std::string out = std::to_string(v);
    if (print) out += "." + digits;
    return out;
  };

  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) out = std::to_string(u) + "ns";
    else if (u < 1'000'000ULL) out = frac(u, 3) + "µs";
    else out = frac(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1'000'000'000ULL;
    uint64_t sub = u % 1'000'000'000ULL;
    // The seconds within the minute and the fraction are joined into one nanosecond count below 60
    // * 10^9. For 90 s this gives "30s", and the minute is put in front below: "1m30s".
    std::string s = frac(secs % 60 * 1'000'000'000ULL + sub, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      uint64_t hours = mins / 60;
      // Once there are minutes, zero parts are kept, so two hours read 2h0m0s.
      s = std::to_string(mins % 60) + "m" + s;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

std::string Fixed(double v, int decimals) {
  char buf[512];
  // snprintf cuts what does not fit. The largest double has 309 digits before the point, which
  // leaves room for about 200 decimals.
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace platform
