#pragma once
// The USB side of serve mode: find a ready Android device through adb, forward the
// port to it, connect through the forward and stream while the slot is free.

#include "gain/control.h"
#include "platform/core/context.h"
#include "sender/fatal_report.h"
#include "sender/serve_config.h"
#include "sender/stream_slot.h"

namespace sender {

class Broadcast;

// Runs until ctx ends. Without adb on PATH it returns at once; when cfg.usbMode is
// USBMode::On, it reports that as fatal first. With many (several places), the
// device's stream joins it.
void runUSBLoop(const platform::Context& ctx, const ServeConfig& cfg, const gain::Control& vol, StreamSlot& slot,
                FatalReport& fatal, Broadcast* many = nullptr);

// Waits d, or less when ctx ends first.
void sleepCtx(const platform::Context& ctx, platform::Duration d);

}  // namespace sender
