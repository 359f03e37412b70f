#include "platform/send_errors.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform {

Status WatchSendErrors(int fd) {
  const int on = 1;
  if (setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) return SysError("setsockopt IP_RECVERR", errno);
  return {};
}

std::optional<SendError> TakeSendError(int fd) {
  std::optional<SendError> last;
  for (;;) {
    sockaddr_storage to{};
    alignas(cmsghdr) char control[256];
    char byte;
    iovec iov{&byte, 1};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      if (errno == EINTR) continue;
      return last;  // EAGAIN: the queue is empty
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      const auto* ee = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
      if (ee->ee_errno == 0) continue;
      last = SendError{static_cast<int>(ee->ee_errno),
                       Address::FromSockaddr(reinterpret_cast<sockaddr*>(&to), msg.msg_namelen)};
    }
  }
}

}  // namespace platform
