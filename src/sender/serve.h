#pragma once
// Serve mode: the WiFi loop and the USB loop side by side, first phone wins.

#include "gain/control.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "sender/fatal_report.h"
#include "sender/serve_config.h"
#include "sender/stream_slot.h"

namespace sender {

// Runs the loops that cfg.usbMode allows and returns when all of them have ended.
// An error when they ended without ctx: the WiFi path failed and nothing else
// serves. A loop's fatal error goes to fatal, which ends the others.
platform::Status serveBoth(const platform::Context& ctx, const ServeConfig& cfg, const gain::Control& vol,
                           FatalReport& fatal);

}  // namespace sender
