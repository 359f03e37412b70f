#include "platform/ticker.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "platform/log.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {
timespec ToTimespec(Duration d) {
  int64_t ns = d.count() > 0 ? d.count() : 0;
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}
}  // namespace

Fd MakeTimer(Duration first, Duration interval) {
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

Ticker::Ticker(Duration period) {
  Duration p = period.count() > 0 ? period : Duration(1);
  fd_ = MakeTimer(p, p);
}

bool Ticker::Pending() {
  uint64_t expirations = 0;
  // One read consumes every expiration since the last: missed ticks are dropped.
  return read(fd_.get(), &expirations, sizeof expirations) == sizeof expirations;
}

bool Ticker::Wait(const Context& ctx) {
  for (;;) {
    if (Pending()) return true;
    switch (WaitFd(ctx, fd_.get(), POLLIN, Duration(-1))) {
      case WaitResult::Ready: continue;
      case WaitResult::Canceled: return false;
      case WaitResult::Timeout:  // cannot happen without a limit
      case WaitResult::Error:
        // A wait that fails fails again at once: stop ticking rather than spin.
        Log("ticker: {}; stopping", SysError("poll", errno).Message());
        return false;
    }
  }
}

}  // namespace platform
