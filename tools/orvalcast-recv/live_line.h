#pragma once
// The status line a run prints once a second: packets, losses, reorders, jitter
// and the level of the last second's sound, and during a stall the time since the
// last packet. On a terminal it rewrites itself in
// place; elsewhere (a file, a pipe) each one is a log line of its own.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "stats.h"

namespace receiver {

class LiveLine {
 public:
  explicit LiveLine(bool terminal) : terminal_(terminal) {}

  // The line's text: totals from total, the level from lastSecond, and during a
  // stall how long it has been since the last packet.
  static std::string Format(const Stats& total, const LevelMeter& lastSecond,
                            std::optional<std::chrono::nanoseconds> sinceLastPacket = std::nullopt);
  // From how long without a packet the line says so: a second with no packet.
  static constexpr std::chrono::milliseconds Stall{1000};

  void Show(std::string_view text);
  // Erases a line shown in place, so that the next log line starts on a clean row.
  void Clear();

 private:
  bool terminal_;
  bool shown_ = false;
};

}  // namespace receiver
