#pragma once
// Serve mode: the WiFi loop and the USB loop side by side, first phone wins.

#include <cstdint>
#include <string>

#include "gain/control.h"
#include "platform/context.h"
#include "platform/error.h"
#include "sender/stream_slot.h"
#include "sender/usb_loop.h"

namespace sender {

struct ServeConfig {
  std::string name;          // advertised to phones
  uint16_t controlPort = 0;  // UDP port for registrations
  std::string usbMode;       // "on", "off", anything else means both
  int64_t usbPort = 0;       // TCP port forwarded over adb
  std::string dev;           // capture device
  int64_t framesPer = 0;
};

// Runs the loops that usbMode allows and returns when all of them have ended. An
// error when they ended without ctx: the WiFi path failed and nothing else serves.
platform::Status serveBoth(const platform::Ctx& ctx, const ServeConfig& cfg, const gain::Control& vol);

// Advertises, waits for a phone and streams to it, again and again until ctx ends.
// Returns early with the error when the control port cannot be bound (logged).
platform::Status runWiFiLoop(const platform::Ctx& ctx, const ServeConfig& cfg, const gain::Control& vol,
                             StreamSlot& slot);

// Waits d, or less when ctx ends first.
void sleepCtx(const platform::Context& ctx, platform::Duration d);

}  // namespace sender
