#include "platform/core/backoff.h"

#include <algorithm>

namespace platform {

Duration Backoff::Next() {
  const Duration now = next_;
  // Halving the ceiling first keeps the doubling from overflowing.
  next_ = next_ > last_ / 2 ? last_ : next_ * 2;
  return std::min(now, last_);
}

}  // namespace platform
