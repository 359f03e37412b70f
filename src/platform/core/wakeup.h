#pragma once
// A wake-up call from one thread to another that waits in poll: an eventfd that a
// notifier writes and the waiter polls beside its other descriptors. Notifications
// that pile up before the waiter looks count as one.

#include "platform/core/fd.h"

namespace platform {

class Wakeup {
 public:
  // Aborts when the system has no eventfd left, like the timers.
  Wakeup();
  // Makes Descriptor() readable until the next Take. Safe from any thread.
  void Notify();
  // Consumes the pending notification; false when there was none.
  bool Take();
  int Descriptor() const { return fd_.get(); }

 private:
  Fd fd_;
};

}  // namespace platform
