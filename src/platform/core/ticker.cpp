#include "platform/core/ticker.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "platform/core/log.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace platform {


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
