#pragma once
// Cuts what a pipe or a terminal delivers into lines, in one buffer allocated once.
// A line ends at a line feed; one carriage return right before it is dropped. A
// line longer than the limit is never handed out whole: it is reported as cut as
// soon as it passes the limit, and the rest of it, up to its line feed, is dropped.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace platform {

class LineReader {
 public:
  struct Line {
    std::string_view text;  // without its line end; valid until the next Fill or Space
    bool cut = false;       // longer than the limit: text holds only its start
  };

  // Lines of up to maxLine bytes before their line feed come whole.
  explicit LineReader(size_t maxLine);

  // One read from fd into the buffer, through ReadNow: the bytes read, 0 at the end
  // of input, nullopt when a non-blocking fd has nothing yet. Take the lines with
  // Next before each Fill.
  Result<std::optional<size_t>> Fill(int fd);
  // The next line in the buffer, in order; nullopt until more bytes come.
  std::optional<Line> Next();
  // At the end of input, once Next has nothing more: the last line, which had no
  // line feed; empty when there is none, or when it was cut.
  std::string_view Rest() const;

  // For bytes read by other means than Fill: where they go (never empty once Next
  // returned nullopt), and how many came.
  std::span<char> Space();
  void Commit(size_t n) { end_ += n; }

 private:
  static std::string_view WithoutCR(std::string_view s);

  size_t maxLine_;
  std::vector<char> buf_;
  size_t start_ = 0;       // the first byte of the line being read
  size_t scanned_ = 0;     // no line feed before this
  size_t end_ = 0;         // the end of the bytes read
  bool skipping_ = false;  // dropping the rest of a cut line
};

}  // namespace platform
