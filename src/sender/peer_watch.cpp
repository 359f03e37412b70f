/*
 * Times a run of peer errors from its first to its latest.
 */
#include "sender/peer_watch.h"

namespace sender {

bool PeerWatch::Failed(const platform::Error& err, Clock::time_point now) {
  if (!err.Is(platform::ErrorKind::Refused) && !err.Is(platform::ErrorKind::Unreachable)) return false;
  // Errors at 0, 2, 4 and 5 s reach the limit; a 3 s gap starts over.
  if (!first_ || now - last_ > MaxGap) first_ = now;
  last_ = now;
  return now - *first_ >= GiveUpAfter;
}

}  // namespace sender
