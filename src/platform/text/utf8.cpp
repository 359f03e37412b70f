/*
 * Decodes UTF-8 strictly, one character at a time, and cuts text on the boundaries this finds. A
 * malformed or truncated sequence gives the default Utf8Char, invalid with size 1, so a loop that
 * adds size always moves forward.
 */
#include "platform/text/utf8.h"

#include <cstdint>

namespace platform {

namespace {

bool IsCont(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Char DecodeUtf8(std::string_view s, size_t pos) {
  auto at = [&](size_t i) { return static_cast<uint8_t>(s[pos + i]); };
  size_t left = s.size() - pos;
  uint8_t b0 = at(0);
  if (b0 < 0x80) return {b0, 1, true};

  size_t n = 0;
  char32_t code = 0;
  // Bounds for the second byte exclude overlong forms, surrogates and values
  // above U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    code = b0 & 0x0F;
    // E0 A0 80 is U+0800, the first code point that needs three bytes. After ED, a second byte of
    // A0 or more would give a surrogate, from U+D800 on.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    code = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  // This must come before at(1), which would otherwise read past the end of a truncated sequence.
  if (left < n) return {};
  if (at(1) < lo || at(1) > hi) return {};
  for (size_t i = 1; i < n; ++i) {
    if (!IsCont(at(i))) return {};
    code = (code << 6) | (at(i) & 0x3F);
  }
  return {code, n, true};
}

std::string_view CutUtf8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t end = 0;
  while (end < s.size()) {
    size_t next = end + DecodeUtf8(s, end).size;
    // A character that does not fit whole is left out: C3 A9 with maxBytes 1 gives an empty
    // prefix.
    if (next > maxBytes) break;
    end = next;
  }
  return s.substr(0, end);
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace platform
