#pragma once
// One-shot and periodic timers on a timerfd: what a wait with a deadline and a
// ticker both arm.

#include "platform/core/duration.h"
#include "platform/core/fd.h"

namespace platform {

// A timerfd that fires first after `first` and then every `interval` (0: once);
// non-blocking, closed on exec. Aborts when the system has no timer left.
Fd MakeTimer(Duration first, Duration interval);

}  // namespace platform
