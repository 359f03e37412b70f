#include "platform/io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

Result<size_t> ReadFull(const Context& ctx, int fd, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    // Wait first: a blocking read could not be interrupted by cancellation.
    if (Status ready = WaitReady(ctx, fd, POLLIN, Duration(-1)); !ready.ok()) return ready.error();
    ssize_t n = read(fd, buf.data() + got, buf.size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR && errno != EAGAIN) {
      return SysError("read", errno);
    }
  }
  return got;
}

Result<size_t> ReadSome(const Context& ctx, int fd, std::span<const iovec> bufs) {
  for (;;) {
    ssize_t n = readv(fd, bufs.data(), static_cast<int>(bufs.size()));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return SysError("read", errno);
    if (Status ready = WaitReady(ctx, fd, POLLIN, Duration(-1)); !ready.ok()) return ready.error();
  }
}

}  // namespace platform
