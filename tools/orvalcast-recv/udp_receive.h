#pragma once
// Receives audio datagrams on a bound UDP socket until the session ends.

#include <optional>

#include "platform/core/error.h"
#include "platform/net/address.h"
#include "platform/net/udp.h"
#include "session.h"

namespace receiver {

// With registerTo, sends the register datagram (naming the socket's own port) from
// that socket at once and then every second until the first packet arrives, so the
// sender may start after the receiver.
platform::Result<EndReason> ReceiveUdp(Session& session, platform::UdpSocket& sock,
                                       const std::optional<platform::Address>& registerTo);

}  // namespace receiver
