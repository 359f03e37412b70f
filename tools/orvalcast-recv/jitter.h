#pragma once
// Interarrival jitter as RTP receivers measure it (RFC 3550, 6.4.1): the running
// mean deviation, smoothed by 1/16, of the difference between how far apart two
// packets arrived and how far apart they were meant to be. Packets carry no time
// stamp, so a packet's place in time is its sequence number times the sound it
// holds (frames / 48000 s).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace receiver {

class JitterMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // One packet, in arrival order (late ones included; duplicates are not given).
  void Add(uint32_t seq, size_t frames, Clock::time_point arrival);
  // A new stream began: the next packet is compared with nothing before it.
  void Restart() { havePrev_ = false; }

  // The jitter in milliseconds; empty until two packets were compared.
  std::optional<double> Ms() const;

 private:
  bool havePrev_ = false;
  bool measured_ = false;
  uint32_t prevSeq_ = 0;
  Clock::time_point prevArrival_;
  double jitterSec_ = 0;
};

}  // namespace receiver
