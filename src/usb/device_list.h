#pragma once
// Reading the device list that `adb devices` prints.

#include <optional>
#include <string>
#include <string_view>

namespace usb {

// The serial of the first device in state "device" (ready for use), or nullopt.
// The header line and devices in any other state (offline, unauthorized, ...) are
// skipped; fields after the state are ignored.
std::optional<std::string> firstReadyDevice(std::string_view output);

}  // namespace usb
