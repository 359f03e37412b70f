#pragma once
// One receiving run: where the packets go (stats, WAV file) and when the run ends.

#include <chrono>
#include <optional>
#include <span>
#include <string_view>

#include "options.h"
#include "platform/context.h"
#include "stats.h"
#include "wav_writer.h"

namespace receiver {

enum class EndReason { Signal, Duration, Idle, Packets, Closed };
std::string_view Name(EndReason r);

class Session {
 public:
  using Clock = std::chrono::steady_clock;

  Session(const platform::Context& ctx, const Options& opt, WavWriter* wav, Clock::time_point start);

  const platform::Context& ctx() const { return ctx_; }
  const Stats& stats() const { return stats_; }

  // Counts one packet and writes its new sound to the WAV file.
  void Take(std::span<const uint8_t> packet, Clock::time_point now);
  // The limit reached by now, if any.
  std::optional<EndReason> Reached(Clock::time_point now) const;
  // How long a wait may last before a limit could be reached; negative for no limit.
  platform::Duration Wait(Clock::time_point now) const;

 private:
  const platform::Context& ctx_;
  Stats stats_;
  WavWriter* wav_;
  bool wavFailed_ = false;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::duration> idle_;
  uint64_t maxPackets_;
  std::optional<Clock::time_point> lastPacket_;
};

}  // namespace receiver
