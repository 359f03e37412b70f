#include "sender/wifi/presence_watch.h"

#include <algorithm>

namespace sender {

void PresenceWatch::ProbeSent(Clock::time_point now) {
  lastProbe_ = now;
  ++unanswered_;
}

void PresenceWatch::Answered(Clock::time_point now) {
  lastAnswer_ = now;
  unanswered_ = 0;
  if (link_ && *link_ != 0) {
    answeringLink_ = link_;
    disturbedSince_.reset();
  }
}

void PresenceWatch::LinkAddress(uint64_t link, Clock::time_point now) {
  link_ = link;
  if (!answeringLink_) {
    if (lastAnswer_ && link != 0) answeringLink_ = link;
    return;
  }
  if (link == *answeringLink_) {
    if (disturbedSince_) calmSince_ = now;
    disturbedSince_.reset();
  } else if (link != 0 && !disturbedSince_) {
    // Another address is a disturbance; none (the entry failed) is not, for it says
    // only that nobody answered, but it does not end one under way either: a forged
    // entry fails before the kernel asks the link again.
    disturbedSince_ = now;
  }
}

bool PresenceWatch::Gone(Clock::time_point now) const {
  if (!lastAnswer_ || unanswered_ < UnansweredProbes) return false;
  if (disturbedSince_) return now - *disturbedSince_ >= DisturbanceGrace && now - *lastAnswer_ >= GoneAfter;
  Clock::time_point silentSince = *lastAnswer_;
  if (calmSince_) silentSince = std::max(silentSince, *calmSince_);
  return now - silentSince >= GoneAfter;
}

}  // namespace sender
