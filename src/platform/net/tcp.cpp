/*
 * Opens, accepts and drives TCP streams, with waits that end when the caller's context does. Dial
 * resolves a name and tries its addresses through DialAddress; Accept yields the same kind of
 * non-blocking connection from a listener. Read waits for readiness before it touches the socket,
 * while WriteAll writes first and waits only when the kernel will take no more.
 */
#include "platform/net/tcp.h"

#include "platform/net/resolve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/text/format.h"
#include "platform/text/text.h"
#include "platform/core/wakeup.h"
#include "platform/net/address.h"

namespace platform {

Result<TcpConn> TcpConn::DialAddress(const Context& ctx, const Address& addr) {
  if (ctx.Done()) return ctx.Err();
  // The socket is non-blocking from the start, so connect returns at once and the wait for the
  // handshake can watch ctx as well.
  Fd fd(socket(addr.Sockaddr()->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return SysError("socket", errno);
  if (connect(fd.get(), addr.Sockaddr(), addr.Len()) != 0) {
    // After either of these errno values the handshake carries on in the background, so the code
    // waits for it and does not call connect again.
    if (errno != EINPROGRESS && errno != EINTR) return SysError("connect", errno);
    if (Status ready = WaitReady(ctx, fd.get(), POLLOUT, Duration(-1)); !ready.ok()) return ready.error();
    // Writable means only that the attempt has ended. SO_ERROR tells how: 0 for a connection, or a
    // value such as ECONNREFUSED.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return SysError("connect", soerr);
  }
  return TcpConn(std::move(fd));
}

Result<TcpConn> TcpConn::Dial(const Context& ctx, std::string_view hostport) {
  auto addrs = ResolveAll(ctx, hostport, SOCK_STREAM);
  if (!addrs.ok()) return addrs.error();
  // ResolveAll already turns an empty list into an error, so this text is a fallback; a failed
  // dial returns the error of the last address tried.
  Error last("no addresses");
  for (const Address& a : addrs.value()) {
    auto c = DialAddress(ctx, a);
    if (c.ok()) return c;
    last = c.error();
    // DialAddress checks ctx before anything else, so once it has ended the remaining addresses
    // would fail at once.
    if (ctx.Done()) break;
  }
  return last;
}

Status TcpConn::SetNoDelay() {
  int one = 1;
  // Turns off Nagle's algorithm, so a small write does not wait for earlier data to be
  // acknowledged.
  if (setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return SysError("setsockopt", errno);
  return {};
}

Status TcpConn::SetUnsentLimit(int bytes) {
  if (setsockopt(fd_.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) != 0) {
    return SysError("setsockopt", errno);
  }
  return {};
}

Result<bool> TcpConn::WaitWritable(const Context& ctx, Duration timeout) {
  switch (WaitFd(ctx, fd_.get(), POLLOUT, timeout)) {
    case WaitResult::Ready: return true;
    // Running out of time is an answer here, not an error, unlike in WriteAll.
    case WaitResult::Timeout: return false;
    case WaitResult::Canceled: return ctx.Err();
    case WaitResult::Error: break;
  }
  return SysError("poll", errno);
}

Status TcpConn::WriteAll(const Context& ctx, std::span<const iovec> parts, Duration stall) {
  // Local copy of the part list so partial writes can advance it.
  iovec iov[TcpConn::MaxParts];
  if (parts.size() > MaxParts) return Error(fmt::format("write: {} parts, at most {}", parts.size(), MaxParts));
  size_t n = parts.size();
  for (size_t i = 0; i < n; ++i) iov[i] = parts[i];
  size_t first = 0;
  while (first < n) {
    // With empty parts at the front skipped, each sendmsg has at least one byte to send, so a
    // successful call moves the loop forward.
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = n - first;
    ssize_t w = sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return SysError("write", errno);
      // The stall limit starts afresh at each wait. It bounds one pause, not the whole write, so a
      // slow peer that keeps taking bytes is not cut off.
      switch (WaitFd(ctx, fd_.get(), POLLOUT, stall)) {
        case WaitResult::Canceled: return ctx.Err();
        case WaitResult::Timeout: return Error(fmt::format("write: no progress for {}", FormatDuration(stall)));
        case WaitResult::Error: return SysError("poll", errno);
        case WaitResult::Ready: break;
      }
      continue;
    }
    size_t done = static_cast<size_t>(w);
    // Drops the parts that went out whole, then trims the one cut short. With parts of 10, 20 and
    // 5 bytes and 15 sent, the first is passed, done falls to 5, and the second is left with 15
    // bytes from offset 5.
    while (first < n && done >= iov[first].iov_len) {
      done -= iov[first].iov_len;
      ++first;
    }
    if (first < n) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
  return {};
}

bool TcpConn::ClosedWithin(const Context& ctx, Duration d) const {
  pollfd p{fd_.get(), POLLIN | POLLRDHUP, 0};
  if (WaitAny(ctx, {&p, 1}, d) != WaitResult::Ready) return false;
  // A hangup counts even when unread data is still waiting ahead of it.
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char b;
  // Peeking leaves the byte for the next Read. A result of 0 is end of stream; would-block and
  // EINTR do not count as closed.
  ssize_t n = recv(fd_.get(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

Result<size_t> TcpConn::Read(const Context& ctx, std::span<uint8_t> buf, Duration timeout) {
  for (;;) {
    if (Status ready = WaitReady(ctx, fd_.get(), POLLIN, timeout); !ready.ok()) return ready.error();
    // Should the readiness prove false, MSG_DONTWAIT gives EAGAIN and the loop waits again under
    // ctx. An empty buf would also return 0, which callers take for end of stream.
    ssize_t n = recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    return SysError("read", errno);
  }
}

Result<TcpListener> TcpListener::Listen(std::string_view ip, uint16_t port) {
  auto addr = Resolve(fmt::format("{}:{}", ip, port), SOCK_STREAM);
  if (!addr.ok()) return addr.error();
  Fd fd(socket(addr->Sockaddr()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return SysError("socket", errno);
  int one = 1;
  // Set before bind, where it takes effect: a restarted listener can take its port again while old
  // connections linger in TIME_WAIT.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd.get(), addr->Sockaddr(), addr->Len()) != 0) return SysError("bind", errno);
  if (listen(fd.get(), 16) != 0) return SysError("listen", errno);
  return TcpListener(std::move(fd));
}

Result<TcpConn> TcpListener::Accept(const Context& ctx, Duration timeout) {
  for (;;) {
    if (Status ready = WaitReady(ctx, fd_.get(), POLLIN, timeout); !ready.ok()) return ready.error();
    int c = accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) return TcpConn(Fd(c));
    // ECONNABORTED means that one client gave up before it was accepted; the listener itself still
    // works, so wait for the next.
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
    return SysError("accept", errno);
  }
}

uint16_t TcpListener::Port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asks the kernel, so after Listen with port 0 this is the port the system picked.
  getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  return Address::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).Port();
}

}  // namespace platform
