#pragma once
// What became of datagrams a socket sent: a closed port or an unreachable host
// answers with an ICMP error, which an unconnected UDP socket drops unless it asks
// for it. Once asked, each error waits in the socket's error queue (and makes the
// socket readable) until it is taken.

#include <optional>

#include "platform/error.h"
#include "platform/net.h"

namespace platform {

struct SendError {
  int errnum;  // the ICMP error as an errno value (ECONNREFUSED for a closed port)
  Address to;  // where the datagram was going
};

// Asks the system to report ICMP errors for what fd sends.
Status WatchSendErrors(int fd);

// Takes every reported error off fd's queue and returns the last one.
std::optional<SendError> TakeSendError(int fd);

}  // namespace platform
