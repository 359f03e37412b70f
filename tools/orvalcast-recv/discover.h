#pragma once
// The phone's first step over WiFi: find a sender through mDNS.

#include <optional>

#include "mdns_browse.h"
#include "platform/core/error.h"
#include "session.h"

namespace receiver {

struct Discovery {
  std::optional<FoundService> found;
  EndReason end = EndReason::Signal;  // why the search ended, when nothing was found
};

// Multicasts the query for the service at once and then every second, until an
// answer names a complete instance or the session ends. The query goes out from
// port 5353, shared with any responder on this host, so answers multicast to the
// group arrive too; if that port cannot be shared, it goes out from a port of its
// own, which responders answer directly. interfaceHostOrder: an address of the
// interface to ask on; 0 lets the system choose.
platform::Result<Discovery> Discover(Session& session, uint32_t interfaceHostOrder);

}  // namespace receiver
