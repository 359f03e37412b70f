#pragma once
// The USB side of serve mode: find a ready Android device through adb, forward the
// port to it, connect through the forward and stream while the slot is free.

#include "gain/control.h"
#include "platform/context.h"
#include "sender/stream_slot.h"

namespace sender {

struct ServeConfig;

// Runs until ctx ends. Without adb on PATH it returns at once, or ends the process
// when cfg.usbMode is "on".
void runUSBLoop(const platform::Ctx& ctx, const ServeConfig& cfg, const gain::Control& vol, StreamSlot& slot);

}  // namespace sender
