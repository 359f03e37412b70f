#pragma once
// Accepts one TCP connection and reads its length-prefixed packets until the
// sender closes it or the session ends.

#include "platform/core/error.h"
#include "platform/net/tcp.h"
#include "session.h"

namespace receiver {

platform::Result<EndReason> ReceiveTcp(Session& session, platform::TcpListener& listener);

}  // namespace receiver
