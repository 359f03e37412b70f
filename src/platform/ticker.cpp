#include "platform/ticker.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace platform {

Ticker::Ticker(Duration period) {
  fd_ = Fd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!fd_.valid()) {
    std::perror("timerfd_create");
    std::abort();
  }
  int64_t ns = period.count() > 0 ? period.count() : 1;
  itimerspec spec{};
  spec.it_interval.tv_sec = ns / 1'000'000'000;
  spec.it_interval.tv_nsec = ns % 1'000'000'000;
  spec.it_value = spec.it_interval;
  timerfd_settime(fd_.get(), 0, &spec, nullptr);
}

bool Ticker::Pending() {
  uint64_t expirations = 0;
  // One read consumes every expiration since the last: missed ticks are dropped.
  return read(fd_.get(), &expirations, sizeof expirations) == sizeof expirations;
}

bool Ticker::Wait(const Context& ctx) {
  for (;;) {
    if (Pending()) return true;
    if (WaitFd(ctx, fd_.get(), POLLIN, Duration(-1)) == WaitResult::Canceled) return false;
  }
}

}  // namespace platform
