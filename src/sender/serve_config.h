#pragma once
// What serve mode is given: the options its two loops use.

#include <cstdint>
#include <string>

#include "sender/options.h"

namespace sender {

struct ServeConfig {
  std::string name;          // advertised to phones
  uint16_t controlPort = 0;  // UDP port for registrations
  USBMode usbMode = USBMode::Both;
  int64_t usbPort = 0;       // TCP port forwarded over adb
  std::string dev;           // capture device
  int64_t framesPer = 0;
};

}  // namespace sender
