#pragma once
// The pauses before trying again something that keeps failing: the first pause,
// then twice as long each time, never longer than the last.

#include "platform/core/context.h"

namespace platform {

class Backoff {
 public:
  Backoff(Duration first, Duration last) : first_(first), last_(last), next_(first) {}

  // The pause to wait now; the one after it is twice as long, up to the last.
  Duration Next();
  // What was tried works again: the next pause is the first one.
  void Reset() { next_ = first_; }

  Duration First() const { return first_; }
  Duration Last() const { return last_; }

 private:
  Duration first_;
  Duration last_;
  Duration next_;
};

}  // namespace platform
