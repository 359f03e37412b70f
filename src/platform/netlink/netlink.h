#pragma once
// Netlink sockets to the kernel, in one place: opening one, sending it a request,
// and reading what it sends, message by message. The neighbour watch, the address
// watch and the socket-owner query are built on this. Errors are errno values: each
// caller words them as its own ("netlink socket", "socket diagnostics").

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "platform/core/error.h"
#include "platform/core/fd.h"

namespace platform::netlink {

using Visit = std::function<void(const nlmsghdr&)>;

// A socket of protocol (NETLINK_ROUTE, NETLINK_SOCK_DIAG), close-on-exec,
// non-blocking when asked, and joined to the multicast groups (0: none, and no bind).
struct Opened {
  Fd fd;
  int error = 0;            // errno of the step that failed; 0 on success
  bool bindFailed = false;  // the socket was made; joining the groups failed
};
Opened Open(int protocol, uint32_t groups, bool nonBlocking);

// Sends one request of len bytes to the kernel. 0, or the errno.
int Send(int fd, const void* request, size_t len, int flags);

// How a walk over one datagram ended.
struct Walked {
  bool done = false;  // an NLMSG_DONE: the answer to a dump is complete
  int error = 0;      // an NLMSG_ERROR: its errno (EPROTO for an acknowledgement or a short one)
};

// Hands each whole message of buf to visit, in order, and stops at an NLMSG_DONE
// or NLMSG_ERROR (which it reports, not visits) or at a message that runs past
// the end of buf (a datagram cut short).
Walked Walk(std::span<const std::byte> buf, const Visit& visit);

// How a Receive ended.
struct Received {
  enum class End {
    Drained,   // nothing more to read now (only for a non-blocking socket)
    Answered,  // an NLMSG_DONE came
    Failed,    // see error
  } end = End::Drained;
  int error = 0;      // Failed: recv's errno, the kernel's NLMSG_ERROR, or EPROTO for an empty read
  bool lost = false;  // the kernel dropped messages because nobody read in time (ENOBUFS)
};

enum class Until {
  // A watch: reads every datagram there is, never waiting. An NLMSG_DONE or
  // NLMSG_ERROR only ends the answer to an ask, not the watch; an empty read
  // counts as nothing more.
  Drained,
  // The answer to one dump request: reads, waiting if the socket blocks, up to its
  // NLMSG_DONE; an NLMSG_ERROR, a failed read or an empty one fail it.
  Answered,
};

// Reads from fd and walks each datagram, retrying on EINTR and going on past
// ENOBUFS (noted in lost).
Received Receive(int fd, Until until, const Visit& visit);

}  // namespace platform::netlink
