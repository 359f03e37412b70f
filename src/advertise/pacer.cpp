/*
 * Spaces sends at least MinGap apart; the first wanted one is due at once.
 */
#include "advertise/pacer.h"

#include <algorithm>

namespace advertise {

bool AnswerPacer::Due(Clock::time_point now) const { return wanted_ && (!last_ || now - *last_ >= MinGap); }

void AnswerPacer::Sent(Clock::time_point now) {
  last_ = now;
  wanted_ = false;
}

platform::Duration AnswerPacer::Wait(Clock::time_point now, platform::Duration fallback) const {
  if (!wanted_) return fallback;
  if (!last_) return platform::Duration::zero();
  // Sent at 5.0 s and asked at 5.4 s, 0.6 s remain; an overdue send gives zero.
  return std::max<platform::Duration>(platform::Duration::zero(), *last_ + MinGap - now);
}

}  // namespace advertise
