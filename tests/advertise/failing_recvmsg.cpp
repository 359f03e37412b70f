// Preloaded into the responder driver: every recvmsg fails with ENOMEM, as a
// socket that keeps failing would, while poll still reports the datagram waiting.
#include <sys/socket.h>

#include <cerrno>

extern "C" ssize_t recvmsg(int, msghdr*, int) {
  errno = ENOMEM;
  return -1;
}
