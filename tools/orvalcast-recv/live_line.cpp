/*
 * Builds the status text from the run's totals and the last second's levels, and writes it over
 * the previous one or as a log line. Show sets shown_ only for a line written in place, so Clear
 * does nothing after log lines.
 */
#include "live_line.h"

#include <fmt/format.h>

#include "platform/text/format.h"
#include "platform/core/log.h"

namespace receiver {

std::string LiveLine::Format(const Stats& total, const LevelMeter& lastSecond,
                             std::optional<std::chrono::nanoseconds> sinceLastPacket) {
  const SequenceTracker& seq = total.Sequence();
  const auto jitter = total.Jitter().Ms();
  std::string line = fmt::format("{} packets, {} lost, {} reordered, jitter {}, level", total.Packets(), seq.Lost(),
                                 seq.Reordered(), jitter ? platform::Fixed(*jitter, 2) + " ms" : std::string("-"));
  if (lastSecond.Frames() == 0) {
    line += " -";
  } else {
    for (int ch = 0; ch < LevelMeter::Channels; ++ch) {
      const auto db = lastSecond.RmsDbfs(ch);
      line += fmt::format(" {} {}", ch == 0 ? "L" : "R", db ? platform::Fixed(*db, 1) : std::string("silent"));
    }
    line += " dBFS";
  }
  // At 999 ms nothing is added; at 1000 ms the line ends in "; no packet for 1.0 s".
  if (sinceLastPacket && *sinceLastPacket >= Stall) {
    line += fmt::format("; no packet for {} s", platform::Fixed(std::chrono::duration<double>(*sinceLastPacket).count(), 1));
  }
  return line;
}

void LiveLine::Show(std::string_view text) {
  if (!terminal_) {
    platform::LogLine(text);
    return;
  }
  // No newline, so the next call starts on the same row; \x1b[K wipes what a longer earlier text
  // left there.
  platform::LogRaw(fmt::format("\r{}\x1b[K", text));
  shown_ = true;
}

void LiveLine::Clear() {
  if (!shown_) return;
  platform::LogRaw("\r\x1b[K");
  shown_ = false;
}

}  // namespace receiver
