#pragma once
// A socket whose reads keep failing while poll reports it readable would make its
// loop spin. Each failure pauses the reader instead, and a run of them ends it, so
// the failure is said rather than retried for ever.

#include <chrono>

#include "platform/core/context.h"

namespace platform {

class FailingReads {
 public:
  static constexpr Duration Pause = std::chrono::milliseconds(500);
  static constexpr int GiveUpAfter = 20;  // 10 s of failures in a row

  // After a failed read: true when the reader should give up; else waits Pause
  // (or until ctx ends) and returns false.
  bool Failed(const Context& ctx);
  // After a read that worked.
  void Succeeded() { inARow_ = 0; }

 private:
  int inARow_ = 0;
};

}  // namespace platform
