#pragma once
// The status line a run prints once a second: packets, losses, reorders, jitter
// and the level of the last second's sound. On a terminal it rewrites itself in
// place; elsewhere (a file, a pipe) each one is a log line of its own.

#include <string>
#include <string_view>

#include "stats.h"

namespace receiver {

class LiveLine {
 public:
  explicit LiveLine(bool terminal) : terminal_(terminal) {}

  // The line's text: totals from total, the level from lastSecond.
  static std::string Format(const Stats& total, const LevelMeter& lastSecond);

  void Show(std::string_view text);
  // Erases a line shown in place, so that the next log line starts on a clean row.
  void Clear();

 private:
  bool terminal_;
  bool shown_ = false;
};

}  // namespace receiver
