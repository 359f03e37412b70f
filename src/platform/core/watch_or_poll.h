#pragma once
// When to rely on a long-lived watch (a child that reports changes as they happen)
// and when to poll instead, for every such watch in the program. A new watch is on
// trial until it proves itself; while it is, or while none runs, the caller polls.
// When a watch cannot start or ends, the next one is tried after a pause: 1 s, then
// twice as long each time up to a minute, and 1 s again after a watch that worked
// for a minute. The user hears once that it fell back, and once that it resumed.
//
// Pure logic: the caller starts and ends the watch, polls, says what it is told to
// say, and passes the time.

#include <chrono>

#include "platform/core/backoff.h"
#include "platform/core/context.h"

namespace platform {

class WatchOrPoll {
 public:
  using Clock = std::chrono::steady_clock;

  struct Timing {
    Duration firstRetry = std::chrono::seconds(1);
    Duration lastRetry = std::chrono::seconds(60);
    // A watch that worked this long before it ended starts the pauses over.
    Duration steady = std::chrono::seconds(60);
  };

  WatchOrPoll() : WatchOrPoll(Timing{}) {}
  explicit WatchOrPoll(Timing timing) : timing_(timing), backoff_(timing.firstRetry, timing.lastRetry) {}

  // No watch runs and the pause after the last one is over: time to start one.
  bool RetryDue(Clock::time_point now) const { return !watching_ && now >= retryAt_; }
  // When the next watch is due; Clock::time_point::max() while one runs.
  Clock::time_point RetryAt() const { return watching_ ? Clock::time_point::max() : retryAt_; }

  // A watch started at now, on trial.
  void Started(Clock::time_point now);
  // The running watch works: polling may stop. True the first time after a
  // fall-back, when the caller says that watching resumed.
  bool Proven();
  // The watch could not start, or it ended, at now: poll until the next try. True
  // when this begins a fall-back, which the caller says once until it resumes.
  bool Failed(Clock::time_point now);

  bool Watching() const { return watching_; }
  // A watch runs and has proved itself: no polling.
  bool IsProven() const { return watching_ && proven_; }

 private:
  Timing timing_;
  Backoff backoff_;
  bool watching_ = false;
  bool proven_ = false;
  bool fellBack_ = false;  // said that it fell back, not yet that it resumed
  Clock::time_point startedAt_{};
  Clock::time_point retryAt_ = Clock::time_point::min();
};

}  // namespace platform
