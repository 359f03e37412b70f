#pragma once
// Whether a phone that streamed is still there, asked before its stream is started
// again without a new register (after the capture failed and came back).

#include "platform/core/context.h"
#include "platform/net/address.h"
#include "sender/register_candidates.h"

namespace sender {

// True when the phone's host answers a presence probe or resolves on the link
// within ShowPresenceWithin; false when it does not, or the context ends first.
bool PhoneStillThere(const platform::Context& ctx, const platform::Address& phone);

}  // namespace sender
