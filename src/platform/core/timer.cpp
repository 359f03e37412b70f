/*
 * Arms a monotonic timerfd from two durations, so setting the wall clock does not shift its
 * expiries.
 */
#include "platform/core/timer.h"

#include <sys/timerfd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/core/log.h"

namespace platform {
namespace {

timespec ToTimespec(Duration d) {
  // Negative durations become zero, as the kernel rejects negative fields; 1,500,000,000 ns gives
  // {1, 500000000}.
  int64_t ns = d.count() > 0 ? d.count() : 0;
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

Fd MakeTimer(Duration first, Duration interval) {
  // Non-blocking because Ticker::Pending reads before it polls, and must fail at once when no tick
  // is due.
  Fd fd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!fd.valid()) {
    std::perror("timerfd_create");
    std::abort();
  }
  itimerspec spec{};
  // A zero first expiry would disarm the timer: fire after 1 ns instead.
  spec.it_value = ToTimespec(first.count() > 0 ? first : Duration(1));
  spec.it_interval = ToTimespec(interval);
  timerfd_settime(fd.get(), 0, &spec, nullptr);
  return fd;
}

}  // namespace platform
