/*
 * Wraps readv so that nothing yet, end of input and failure come back as distinct results; the
 * single-buffer form goes through the same call.
 */
#include "platform/process/io.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

Result<std::optional<size_t>> ReadNow(int fd, std::span<const iovec> bufs) {
  for (;;) {
    ssize_t n = readv(fd, bufs.data(), static_cast<int>(bufs.size()));
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
    return SysError("read", errno);
  }
}

Result<std::optional<size_t>> ReadNow(int fd, std::span<char> buf) {
  // A local iovec is enough, since readv is done with it before the return.
  const iovec iov{buf.data(), buf.size()};
  return ReadNow(fd, std::span(&iov, 1));
}

}  // namespace platform
