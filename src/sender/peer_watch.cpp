#include "sender/peer_watch.h"

namespace sender {

bool PeerWatch::failed(const platform::Error& err, Clock::time_point now) {
  if (!err.is(platform::ErrorKind::Refused) && !err.is(platform::ErrorKind::Unreachable)) return false;
  if (!first_ || now - last_ > maxGap) first_ = now;
  last_ = now;
  return now - *first_ >= giveUpAfter;
}

}  // namespace sender
