/*
 * Keeps the newest bytes packed at the front of a fixed array, oldest first, so they can be split
 * into lines without unwrapping.
 */
#include "platform/output_tail.h"

#include <cstring>

#include "platform/text.h"

namespace platform {

void OutputTail::append(std::span<const char> bytes) {
  if (bytes.size() >= Capacity) {
    std::memcpy(buf_.data(), bytes.data() + bytes.size() - Capacity, Capacity);
    size_ = Capacity;
    return;
  }
  // With 4000 bytes kept and 200 arriving, keep is 3896: the oldest 104 go.
  const size_t keep = std::min(size_, Capacity - bytes.size());
  std::memmove(buf_.data(), buf_.data() + size_ - keep, keep);
  std::memcpy(buf_.data() + keep, bytes.data(), bytes.size());
  size_ = keep + bytes.size();
}

std::string OutputTail::LastLine() const {
  std::string_view line;
  const auto lines = SplitLines(Kept());
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    line = TrimSpace(*it);
    if (!line.empty()) break;
  }
  return Printable(line);
}

}  // namespace platform
