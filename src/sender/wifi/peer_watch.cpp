/*
 * Turns the timing of failed sends into two verdicts, keeping only a few time points between
 * calls.
 */
#include "sender/wifi/peer_watch.h"

#include <utility>

namespace sender {

bool PeerWatch::Failed(platform::ErrorKind kind, Clock::time_point now) {
  if (kind != platform::ErrorKind::Refused && kind != platform::ErrorKind::Unreachable) return false;
  // Errors at 0, 2, 4 and 6 s form one run, and the last returns true.
  if (!first_ || now - last_ > MaxGap) first_ = now;
  last_ = now;
  return now - *first_ >= GiveUpAfter;
}

bool RouteOutage::Failed(Clock::time_point now) {
  if (since_) return false;
  since_ = now;
  said_ = !saidAt_ || now - *saidAt_ >= QuietFor;
  if (said_) saidAt_ = now;
  return said_;
}

bool RouteOutage::Sent() {
  if (!since_) return false;
  since_.reset();
  // An outage that began unsaid also ends unsaid.
  return std::exchange(said_, false);
}

}  // namespace sender
