#pragma once
// Tells a phone that is gone from one that only lost a few packets. A phone whose app
// has closed makes its host answer each datagram with an ICMP error, which a
// connected UDP socket reports as the error of a later send; a phone that merely
// drops packets, or a network that loses them, reports nothing.

#include <chrono>
#include <optional>

#include "platform/error.h"

namespace sender {

class PeerWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // The peer is gone once such errors have kept coming for this long...
  static constexpr Clock::duration GiveUpAfter = std::chrono::seconds(5);
  // ...with no gap longer than this between two of them (the peer's host sends
  // its ICMP errors at a limited rate, about one a second).
  static constexpr Clock::duration MaxGap = std::chrono::seconds(2);

  // Records a failed send at now. True when the peer counts as gone. Only refusals
  // and unreachable errors count; others neither count nor break a run.
  bool Failed(const platform::Error& err, Clock::time_point now);
  // When the current run of errors began; empty before the first.
  std::optional<Clock::time_point> RunStarted() const { return first_; }

 private:
  std::optional<Clock::time_point> first_;  // the first error of the current run
  Clock::time_point last_{};                // the latest error of the current run
};

}  // namespace sender
