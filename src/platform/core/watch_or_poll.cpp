#include "platform/core/watch_or_poll.h"

#include <utility>

namespace platform {

void WatchOrPoll::Started(Clock::time_point now) {
  watching_ = true;
  proven_ = false;
  startedAt_ = now;
}

bool WatchOrPoll::Proven() {
  if (!watching_) return false;
  proven_ = true;
  return std::exchange(fellBack_, false);
}

bool WatchOrPoll::Failed(Clock::time_point now) {
  // A watch that served for long is worth trying again soon.
  if (IsProven() && now - startedAt_ >= timing_.steady) backoff_.Reset();
  watching_ = false;
  proven_ = false;
  retryAt_ = now + backoff_.Next();
  return !std::exchange(fellBack_, true);
}

}  // namespace platform
