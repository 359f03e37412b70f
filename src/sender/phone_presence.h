#pragma once
// Whether a phone that streamed is still there, asked before its stream is started
// again without a new register (after the capture failed and came back).

#include "platform/context.h"
#include "platform/net.h"

namespace sender {

// True while the phone at phone may still be listening. Every phone counts as
// present here; a try that reaches a phone that left ends within seconds anyway,
// as its address stops resolving (the stream's own watch).
bool PhoneStillThere(const platform::Context& ctx, const platform::Address& phone);

}  // namespace sender
