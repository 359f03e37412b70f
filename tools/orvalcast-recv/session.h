#pragma once
// One receiving run: where the packets go (stats, WAV file) and when the run ends.

#include <chrono>
#include <optional>
#include <span>
#include <string_view>

#include "live_line.h"
#include "options.h"
#include "platform/core/context.h"
#include "platform/core/log.h"
#include "platform/core/log_limit.h"
#include "player.h"
#include "stats.h"
#include "wav_writer.h"

namespace receiver {

enum class EndReason { Signal, Duration, Idle, Packets, Closed };
std::string_view Name(EndReason r);

class Session {
 public:
  using Clock = std::chrono::steady_clock;

  Session(const platform::Context& ctx, const Options& opt, WavWriter* wav, Clock::time_point start);

  // Where the sound is played (may be null), and the status line (null: none).
  void SetPlayer(Player* player) { player_ = player; }
  void SetLive(LiveLine* live) { live_ = live; }

  const platform::Context& Ctx() const { return ctx_; }
  const Stats& Statistics() const { return stats_; }
  // When the last valid packet arrived, in seconds from the start; empty before one.
  std::optional<double> LastPacketSeconds() const;

  // Counts one packet and hands its new sound to the WAV file and the player.
  void Take(std::span<const uint8_t> packet, Clock::time_point now);
  // The limit reached by now, if any.
  std::optional<EndReason> Reached(Clock::time_point now) const;
  // How long a wait may last before a limit could be reached or the status line is
  // due; negative for no limit.
  platform::Duration Wait(Clock::time_point now) const;
  // Shows the status line when it is due.
  void Tick(Clock::time_point now);

  // A log line that does not run into the status line.
  template <class... Args>
  void Log(fmt::format_string<Args...> f, Args&&... args) {
    if (live_) live_->Clear();
    platform::Log(f, std::forward<Args>(args)...);
  }

 private:
  // Reaps a player that stopped reading and says so.
  void StopPlaying();
  // Writes to the WAV file what a packet with this verdict adds: the silence of the
  // packets lost before it, then its sound.
  void WriteWav(SequenceTracker::Verdict verdict, uint64_t lostBefore, std::span<const uint8_t> pcm,
                Clock::time_point now);

  const platform::Context& ctx_;
  Stats stats_;
  WavWriter* wav_;
  bool wavFailed_ = false;
  Clock::time_point start_;
  uint64_t silenceWritten_ = 0;  // frames of silence in the WAV file so far
  uint64_t framesWritten_ = 0;   // frames in the WAV file so far, sound and silence
  bool wavDropping_ = false;    // said that sound beyond the time passed is dropped
  platform::LogLimiter restartLines_{std::chrono::seconds(10)};
  uint64_t restartsUnsaid_ = 0;  // restarts since the last restart line
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::duration> idle_;
  uint64_t maxPackets_;
  std::optional<Clock::time_point> lastPacket_;
  std::optional<Clock::time_point> lastSound_;  // the last packet whose sound was new
  Player* player_ = nullptr;
  bool playDropping_ = false;
  LiveLine* live_ = nullptr;
  LevelMeter lastSecond_;
  Clock::time_point nextLive_;
};

}  // namespace receiver
