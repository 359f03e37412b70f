#pragma once
// The WiFi path: advertise, wait for a phone, stream to it, again and again.

#include "gain/control.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "sender/serve_config.h"
#include "sender/stream_slot.h"

namespace sender {

class Broadcast;

// Advertises, waits for a phone and streams to it, again and again until ctx ends.
// Returns early with the error when the control port cannot be bound (logged).
// With many (several places), the phones join it and the wait goes on meanwhile.
platform::Status runWiFiLoop(const platform::Context& ctx, const ServeConfig& cfg, const gain::Control& vol,
                             StreamSlot& slot, Broadcast* many = nullptr);

}  // namespace sender
