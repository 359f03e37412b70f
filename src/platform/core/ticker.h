#pragma once
// A periodic ticker on a timerfd. It holds at most one pending tick: ticks missed
// while nobody waited are dropped, never queued.

#include "platform/core/context.h"
#include "platform/core/fd.h"
#include "platform/core/timer.h"

namespace platform {

class Ticker {
 public:
  explicit Ticker(Duration period);
  // Waits for the next tick; false when ctx ended first, or when the wait itself
  // failed (logged), so no caller can spin on a broken ticker.
  bool Wait(const Context& ctx);
  // Takes a pending tick without waiting; false when none is pending.
  bool Pending();
  void Stop() { fd_.reset(); }
  int Descriptor() const { return fd_.get(); }

 private:
  Fd fd_;
};

}  // namespace platform
