/*
 * Finds Unicode white space in UTF-8 text and cuts text at it. SpaceAt gives the length in bytes
 * of a space character, so that the trimming and field loops can step over it whole, and
 * SpaceBefore asks the same question from the right. Nothing is copied: the results are views into
 * the caller's text, which must outlive them.
 */
#include "platform/text.h"

namespace platform {
namespace {

bool IsSpaceCode(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the well-formed UTF-8 sequence of length n at s[i]; -1 when it is not one.
long Decode(std::string_view s, size_t i, size_t n) {
  if (i + n > s.size()) return -1;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  long c;
  switch (n) {
    case 1: return b(0) < 0x80 ? b(0) : -1;
    case 2: if ((b(0) & 0xE0) != 0xC0) return -1; c = b(0) & 0x1F; break;
    // The lead byte gives the top 4 bits and each later byte 6 more: E3 80 80 starts with 3,
    // becomes 0xC0, then 0x3000, the ideographic space.
    case 3: if ((b(0) & 0xF0) != 0xE0) return -1; c = b(0) & 0x0F; break;
    default: return -1;
  }
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return -1;
    c = (c << 6) | (b(k) & 0x3F);
  }
  return c;
}

}  // namespace

size_t SpaceAt(std::string_view s, size_t i) {
  // Every white space character is at most 3 bytes long in UTF-8.
  for (size_t n = 1; n <= 3; ++n) {
    long c = Decode(s, i, n);
    // A lead byte fits only one length, so the first length that decodes settles the answer.
    if (c >= 0) return IsSpaceCode(static_cast<char32_t>(c)) ? n : 0;
  }
  return 0;
}

size_t SpaceBefore(std::string_view s, size_t end) {
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    if (SpaceAt(s, end - n) == n) return n;
  }
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = SpaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t n = SpaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      // The rest is added even when empty: "a\n" gives "a" and "", and an empty text gives one
      // empty piece.
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = SpaceAt(s, i);
    if (n > 0) {
      i += n;
      continue;
    }
    // The scan below moves byte by byte, yet cannot split a character: a continuation byte never
    // decodes as the start of a space.
    size_t start = i;
    while (i < s.size() && SpaceAt(s, i) == 0) ++i;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace platform
