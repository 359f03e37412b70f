/*
 * Keeps the end of a stream: new bytes pile up behind the kept ones, and the last Capacity bytes
 * move to the front only when Space is next called.
 */
#include "platform/process/output_tail.h"

#include <algorithm>
#include <cstring>

#include "platform/text/text.h"

namespace platform {

std::span<char> OutputTail::Space() {
  if (size_ > Capacity) {
    // With size_ at 5000, bytes 904 to 4999 move to the front; the two ranges overlap, hence
    // memmove.
    std::memmove(buf_.data(), buf_.data() + size_ - Capacity, Capacity);
    size_ = Capacity;
  }
  return std::span(buf_).subspan(size_);
}

void OutputTail::append(std::span<const char> bytes) {
  if (bytes.size() > Capacity) bytes = bytes.last(Capacity);
  const std::span<char> room = Space();  // never less than Capacity
  std::memcpy(room.data(), bytes.data(), bytes.size());
  Took(bytes.size());
}

std::string_view OutputTail::Kept() const {
  const size_t kept = std::min(size_, Capacity);
  return {buf_.data() + size_ - kept, kept};
}

std::string OutputTail::LastLine() const {
  std::string_view line;
  const auto lines = SplitLines(Kept());
  // Searches from the newest line back; when every line is blank, line ends up empty.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    line = TrimSpace(*it);
    if (!line.empty()) break;
  }
  return Printable(line);
}

}  // namespace platform
