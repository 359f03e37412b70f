#include "platform/instance_lock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace platform {
namespace {

// The abstract name: a leading zero byte, then the text; no file is made.
socklen_t AbstractAddress(std::string_view name, sockaddr_un* sa) {
  const std::string text = fmt::format("{}-{}", name, getuid());
  std::memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  const size_t n = std::min(text.size(), sizeof sa->sun_path - 1);
  std::memcpy(sa->sun_path + 1, text.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// The holder's PID, asked of the kernel through a connection to its socket; 0 when
// it cannot be learnt.
pid_t Holder(const sockaddr_un& sa, socklen_t len) {
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return 0;
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) return 0;
  ucred cred{};
  socklen_t clen = sizeof cred;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) return 0;
  return cred.pid;
}

}  // namespace

InstanceLock::Taken InstanceLock::Take(std::string_view name) {
  Taken out;
  sockaddr_un sa;
  const socklen_t len = AbstractAddress(name, &sa);
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    out.failure = SysError("lock socket", errno);
    return out;
  }
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    if (errno != EADDRINUSE) {
      out.failure = SysError("lock bind", errno);
      return out;
    }
    out.busy = true;
    out.holder = Holder(sa, len);
    return out;
  }
  // Listening lets a later process ask who holds the name. Nobody accepts: each
  // asker's connection waits in the queue, which is long enough for any number of
  // attempts a person makes.
  if (listen(fd.get(), SOMAXCONN) != 0) {
    out.failure = SysError("lock listen", errno);
    return out;
  }
  out.lock = InstanceLock(std::move(fd));
  return out;
}

}  // namespace platform
