#pragma once
// Whether a phone that streamed is still there, asked before its stream is started
// again without a new register (after the capture failed and came back).

#include <chrono>
#include <cstdint>

#include "platform/core/context.h"
#include "platform/net/address.h"

namespace sender {

// A phone shows presence by answering a probe (platform::PresenceProbe) or by
// resolving on the link. These figures are shared by every wait that asks.
//
// The TCP port the probes ask: "discard", below 1024, so no app on a phone can
// listen there and a present phone resets it at once; the app's own ports are
// never touched.
inline constexpr uint16_t ProbePort = 9;
// At most one probe a second to one address.
inline constexpr std::chrono::seconds ProbeEvery{1};
// How long an address has to show presence before it is taken for a phone: a new
// register's source, and a phone asked again before its stream is started anew.
inline constexpr std::chrono::seconds ShowPresenceWithin{3};

// True when the phone's host answers a presence probe or resolves on the link
// within ShowPresenceWithin; false when it does not, or the context ends first.
bool PhoneStillThere(const platform::Context& ctx, const platform::Address& phone);

}  // namespace sender
