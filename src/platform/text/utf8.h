#pragma once
// Walking text character by character. Text from users and tools comes unchecked,
// so a byte that does not start a valid UTF-8 sequence counts as one character of
// its own.

#include <cstddef>
#include <string_view>

namespace platform {

struct Utf8Char {
  char32_t code = 0;  // meaningful only when valid
  size_t size = 1;    // bytes taken, at least 1
  bool valid = false;
};

// The character starting at byte pos of s (pos < s.size()).
Utf8Char DecodeUtf8(std::string_view s, size_t pos);

// The longest prefix of s, at most maxBytes long, that ends on a character boundary.
std::string_view CutUtf8(std::string_view s, size_t maxBytes);

// Unicode white space (the White_Space property).
bool IsUnicodeSpace(char32_t c);

}  // namespace platform
