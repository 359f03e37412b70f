/*
 * Keeps only the newest capacity bytes of a child's output and extracts its last non-blank line,
 * with control characters and invalid UTF-8 escaped for display.
 */
#include "capture/error_tail.h"

#include <cstring>

#include <fmt/format.h>

#include "platform/text.h"
#include "platform/utf8.h"

namespace capture {

void ErrorTail::append(std::span<const char> bytes) {
  if (bytes.size() >= capacity) {
    std::memcpy(buf_.data(), bytes.data() + bytes.size() - capacity, capacity);
    size_ = capacity;
    return;
  }
  // Drops just enough of the oldest bytes: with capacity 10, 8 held and 5 arriving, the newest 5
  // move to the front and size_ becomes 10. The ranges may overlap, hence memmove.
  const size_t keep = std::min(size_, capacity - bytes.size());
  std::memmove(buf_.data(), buf_.data() + size_ - keep, keep);
  std::memcpy(buf_.data() + keep, bytes.data(), bytes.size());
  size_ = keep + bytes.size();
}

std::string ErrorTail::lastLine() const {
  std::string_view line;
  const auto lines = platform::SplitLines(kept());
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    line = platform::TrimSpace(*it);
    if (!line.empty()) break;
  }
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    const platform::Utf8Char c = platform::decodeUtf8(line, i);
    // Covers C0, DEL and the C1 range, so terminal escapes are printed as text.
    const bool control = c.valid && (c.code < 0x20 || (c.code >= 0x7f && c.code < 0xa0));
    if (!c.valid || control) {
      for (size_t k = 0; k < c.size; ++k) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(line[i + k]));
    } else {
      out.append(line.substr(i, c.size));
    }
    i += c.size;
  }
  return out;
}

}  // namespace capture
