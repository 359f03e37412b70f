#include "platform/io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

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
