#include "platform/netlink/netlink.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace platform::netlink {
namespace {

// Big enough for any datagram the kernel makes for a reader of this size: it sizes
// a dump's parts by the reader's buffer, and a notification is one small message.
constexpr size_t ReceiveBuffer = 16384;

}  // namespace

Opened Open(int protocol, uint32_t groups, bool nonBlocking) {
  Opened out;
  out.fd = Fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), protocol));
  if (!out.fd.valid()) {
    out.error = errno;
    return out;
  }
  if (groups == 0) return out;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (bind(out.fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    out.error = errno;
    out.bindFailed = true;
    out.fd.reset();
  }
  return out;
}

int Send(int fd, const void* request, size_t len, int flags) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, request, len, flags, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return errno;
  return 0;
}

Walked Walk(std::span<const std::byte> buf, const Visit& visit) {
  size_t off = 0;
  while (off + sizeof(nlmsghdr) <= buf.size()) {
    // Copied out: a span from anywhere need not be aligned for the header.
    nlmsghdr h;
    std::memcpy(&h, buf.data() + off, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > buf.size() - off) break;
    const auto* msg = reinterpret_cast<const nlmsghdr*>(buf.data() + off);
    if (h.nlmsg_type == NLMSG_DONE) return {.done = true};
    if (h.nlmsg_type == NLMSG_ERROR) {
      int code = 0;
      if (h.nlmsg_len >= NLMSG_LENGTH(sizeof(int))) std::memcpy(&code, NLMSG_DATA(msg), sizeof code);
      return {.error = code < 0 ? -code : EPROTO};
    }
    visit(*msg);
    off += NLMSG_ALIGN(h.nlmsg_len);
  }
  return {};
}

Received Receive(int fd, Until until, const Visit& visit) {
  const bool watch = until == Until::Drained;
  Received out;
  alignas(nlmsghdr) std::byte buf[ReceiveBuffer];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, watch ? MSG_DONTWAIT : 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Messages were lost while nobody read; later ones still come.
      if (errno == ENOBUFS) {
        out.lost = true;
        continue;
      }
      if (watch && (errno == EAGAIN || errno == EWOULDBLOCK)) return out;
      out.end = Received::End::Failed;
      out.error = errno;
      return out;
    }
    if (n == 0) {
      if (watch) return out;
      out.end = Received::End::Failed;
      out.error = EPROTO;
      return out;
    }
    const Walked walked = Walk(std::span<const std::byte>(buf, static_cast<size_t>(n)), visit);
    if (watch) continue;
    if (walked.done) {
      out.end = Received::End::Answered;
      return out;
    }
    if (walked.error != 0) {
      out.end = Received::End::Failed;
      out.error = walked.error;
      return out;
    }
  }
}

}  // namespace platform::netlink
