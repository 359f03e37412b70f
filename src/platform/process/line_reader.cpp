#include "platform/process/line_reader.h"

#include <algorithm>
#include <cstring>

#include "platform/process/io.h"

namespace platform {
namespace {

// Reads are at least this large, however short the lines.
constexpr size_t kMinBuffer = 4096;

}  // namespace

LineReader::LineReader(size_t maxLine) : maxLine_(maxLine), buf_(std::max(maxLine + 1, kMinBuffer)) {}

std::string_view LineReader::WithoutCR(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

Result<std::optional<size_t>> LineReader::Fill(int fd) {
  Result<std::optional<size_t>> n = ReadNow(fd, Space());
  if (n.ok() && *n) Commit(**n);
  return n;
}

std::optional<LineReader::Line> LineReader::Next() {
  for (;;) {
    const void* nl = std::memchr(buf_.data() + scanned_, '\n', end_ - scanned_);
    if (nl == nullptr) {
      scanned_ = end_;
      if (skipping_) {
        start_ = end_;
      } else if (end_ - start_ > maxLine_) {
        // Said at once, so a reader that stops at a cut line need not wait for its end.
        const std::string_view head(buf_.data() + start_, maxLine_);
        start_ = end_;
        skipping_ = true;
        return Line{head, true};
      }
      return std::nullopt;
    }
    const size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
    const std::string_view line(buf_.data() + start_, pos - start_);
    start_ = scanned_ = pos + 1;
    if (skipping_) {
      skipping_ = false;  // the end of a line already reported as cut
      continue;
    }
    if (line.size() > maxLine_) return Line{line.substr(0, maxLine_), true};
    return Line{WithoutCR(line), false};
  }
}

std::string_view LineReader::Rest() const {
  if (skipping_) return {};
  return WithoutCR(std::string_view(buf_.data() + start_, end_ - start_));
}

std::span<char> LineReader::Space() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    scanned_ -= start_;
    start_ = 0;
  }
  return std::span(buf_).subspan(end_);
}

}  // namespace platform
