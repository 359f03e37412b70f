#include "platform/core/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace platform {

Wakeup::Wakeup() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_.valid()) {
    std::perror("eventfd");
    std::abort();
  }
}

void Wakeup::Notify() {
  uint64_t one = 1;
  // Only a counter at its maximum refuses a write, and that is pending already.
  [[maybe_unused]] ssize_t n = write(fd_.get(), &one, sizeof one);
}

bool Wakeup::Take() {
  uint64_t count = 0;
  return read(fd_.get(), &count, sizeof count) == sizeof count;
}

}  // namespace platform
