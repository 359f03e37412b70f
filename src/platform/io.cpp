/*
 * Reads with readv, retrying interrupted calls; ReadSome alternates ReadNow with WaitReady, so it
 * sleeps only after a read has found nothing.
 */
#include "platform/io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

Result<size_t> ReadSome(const Context& ctx, int fd, std::span<const iovec> bufs) {
  for (;;) {
    Result<std::optional<size_t>> n = ReadNow(fd, bufs);
    if (!n.ok()) return n.error();
    if (*n) return **n;
    // Readiness is only a hint: another reader may empty the pipe first, so the loop reads again
    // instead of trusting it.
    if (Status ready = WaitReady(ctx, fd, POLLIN, Duration(-1)); !ready.ok()) return ready.error();
  }
}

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
  const iovec iov{buf.data(), buf.size()};
  return ReadNow(fd, std::span(&iov, 1));
}

}  // namespace platform
