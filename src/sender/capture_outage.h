#pragma once
// A WiFi phone whose stream ended because the capture failed (the sound server
// restarted, say) keeps its claim while the capture is tried again: after 1 s, then
// twice as long each time up to 10 s. Each try is one stream to the same phone, so
// at most one capture child; the first datagram that goes out ends the outage.

#include <chrono>

#include "platform/backoff.h"
#include "platform/net.h"

namespace sender {

class CaptureOutage {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr platform::Duration FirstPause = std::chrono::seconds(1);
  static constexpr platform::Duration LastPause = std::chrono::seconds(10);

  // The capture of the stream to phone failed at now: the first try is due after
  // the first pause.
  CaptureOutage(const platform::Address& phone, Clock::time_point now)
      : phone_(phone), pauses_(FirstPause, LastPause), nextTry_(now + pauses_.Next()) {}

  const platform::Address& Phone() const { return phone_; }
  Clock::time_point NextTry() const { return nextTry_; }
  // A try that found no sound, at now: the next one after a longer pause.
  void TryFailed(Clock::time_point now) { nextTry_ = now + pauses_.Next(); }

 private:
  platform::Address phone_;
  platform::Backoff pauses_;
  Clock::time_point nextTry_;
};

}  // namespace sender
