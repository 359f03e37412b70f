#pragma once
// Whether a streaming phone is still there, from the answers to its presence probes
// (platform::PresenceProbe). A phone that has answered and then stops answering
// for a few seconds has left; one that never answered (a firewall drops the probes)
// is left to the kernel's address resolution. Address resolution can also be
// disturbed by forged replies that point the phone's address elsewhere: while the
// neighbour entry holds another link-layer address than the one that answered, the
// silence is the disturbance's, not the phone's, for a while.

#include <chrono>
#include <cstdint>
#include <optional>

#include "sender/wifi/presence.h"

namespace sender {

class PresenceWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration ProbeEvery = sender::ProbeEvery;
  // A phone that answered is gone after this long without an answer...
  static constexpr Clock::duration GoneAfter = std::chrono::seconds(3);
  // ...to at least this many probes (a desktop that slept sent none meanwhile).
  static constexpr int UnansweredProbes = 3;
  // How long a disturbed address resolution may hold the verdict off: long enough
  // for the kernel to find the phone again after a forged reply (about 8 s).
  static constexpr Clock::duration DisturbanceGrace = std::chrono::seconds(15);

  bool ProbeDue(Clock::time_point now) const { return !lastProbe_ || now - *lastProbe_ >= ProbeEvery; }
  void ProbeSent(Clock::time_point now);
  void Answered(Clock::time_point now);
  // The link-layer address the neighbour entry now holds (0: none).
  void LinkAddress(uint64_t link, Clock::time_point now);

  // Whether the phone has answered a probe in this stream.
  bool EverAnswered() const { return lastAnswer_.has_value(); }
  // Whether the phone, having answered, counts as gone at now.
  bool Gone(Clock::time_point now) const;

 private:
  std::optional<Clock::time_point> lastProbe_;
  std::optional<Clock::time_point> lastAnswer_;
  int unanswered_ = 0;  // probes sent since the last answer
  std::optional<uint64_t> link_;           // the entry's address now, once known
  std::optional<uint64_t> answeringLink_;  // the entry's address when the phone answered
  std::optional<Clock::time_point> disturbedSince_;
  std::optional<Clock::time_point> calmSince_;  // when the last disturbance ended
};

}  // namespace sender
