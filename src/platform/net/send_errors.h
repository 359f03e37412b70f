#pragma once
// What became of datagrams a socket sent: a closed port or an unreachable host
// answers with an ICMP error, which an unconnected UDP socket drops unless it asks
// for it. Once asked, each error waits in the socket's error queue (and makes the
// socket readable) until it is taken. So do the errors this host raises itself
// when it cannot resolve the peer's address on the local network: they come in one
// burst each time a resolution fails (about every 3 s while it keeps failing).

#include <cstddef>
#include <optional>

#include "platform/core/error.h"
#include "platform/net/address.h"

namespace platform {

struct SendError {
  int errnum;        // the ICMP error as an errno value (ECONNREFUSED for a closed port)
  Address to;        // where the datagram was going
  Address offender;  // who reported it (the ICMP message's source); empty when unknown
};

// Asks the system to report ICMP errors for what fd sends (IPv4 and IPv6). On an
// unconnected socket this is what makes a later send fail with a refusal at all.
Status WatchSendErrors(int fd);

// Whose side a failed send of a datagram points at. The system fails a send with
// "network is unreachable" when this host has no route to the peer now: its
// address on that network is gone, even while the route stays (a new lease), or
// its link is down; an ICMP report from afar can say the same, once, and a later
// send goes through.
enum class SendFault {
  Here,     // this host has no route or no address to send from
  Peer,     // the peer's host refused, or cannot be reached on its network
  Neither,  // something else (a full buffer, a datagram too large)
};
SendFault FaultOf(int errnum);

// Takes every reported error off fd's queue.
struct SendErrors {
  size_t count = 0;
  std::optional<SendError> last;
  // How many were host-unreachable errors reported by an address of this host: its
  // own address resolution failed. No other host can send those, since the system
  // drops packets from outside that claim one of its addresses.
  size_t unresolvedHere = 0;
};
// Whether an error came from this host is asked of its current addresses, and only
// when a host-unreachable error is in the queue.
SendErrors TakeSendErrors(int fd);

// Takes every reported error off fd's queue and returns the last one.
std::optional<SendError> TakeSendError(int fd);

}  // namespace platform
