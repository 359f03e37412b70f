#pragma once
// What serve mode is given: the options its two loops use.

#include <cstdint>
#include <memory>
#include <string>

#include "sender/capture_device.h"

#include "sender/options.h"

namespace sender {

struct ServeConfig {
  std::string name;          // advertised to phones
  uint16_t controlPort = 0;  // UDP port for registrations
  USBMode usbMode = USBMode::Both;
  int64_t usbPort = 0;       // TCP port forwarded over adb
  std::string dev;           // capture device as settled at start
  // Which device each stream captures, as the desktop changes; none: dev always.
  std::shared_ptr<CaptureDevice> capture;
  int64_t framesPer = 0;
  int64_t phones = 1;  // how many may stream at once

  // The device for a stream starting now; an error of kind Capture when there is no
  // source to capture now (the named device is not one): no stream may start.
  platform::Result<std::string> DeviceNow(const platform::Context& ctx) const {
    return capture ? capture->ForStream(ctx) : platform::Result<std::string>(dev);
  }
};

}  // namespace sender
