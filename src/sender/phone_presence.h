#pragma once
// Whether a phone that streamed is still there, asked before its stream is started
// again without a new register (after the capture failed and came back).

#include <chrono>

#include "platform/context.h"
#include "platform/net.h"

namespace sender {

// How long a phone has to show itself: as long as a new register's source has.
inline constexpr std::chrono::seconds PresenceWithin{3};

// True when the phone's host answers a presence probe or resolves on the link
// within PresenceWithin; false when it does not, or the context ends first.
bool PhoneStillThere(const platform::Context& ctx, const platform::Address& phone);

}  // namespace sender
