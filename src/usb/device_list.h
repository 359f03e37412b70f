#pragma once
// Reading the device list that `adb devices` prints.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace usb {

// The serial of the first device in state "device" (ready for use), or nullopt.
// The header line and devices in any other state (offline, unauthorized, ...) are
// skipped; fields after the state are ignored.
std::optional<std::string> FirstReadyDevice(std::string_view output);

// What a listed device is doing, as far as the user can act on it.
enum class DeviceState {
  Ready,          // "device"
  Unauthorized,   // the phone has not accepted this computer's key yet
  Offline,        // listed, but adb cannot talk to it
  NoPermissions,  // the desktop user may not open the USB device (udev rules)
  BootMode,       // recovery, sideload, bootloader, rescue: not running Android
  Other,          // any other word adb prints in the state column
};

struct ListedDevice {
  std::string serial;
  DeviceState state = DeviceState::Other;
  std::string stateWord;  // the state as adb printed it ("no permissions" for that state)
  friend bool operator==(const ListedDevice&, const ListedDevice&) = default;
};

// Every device line of the list, in order, classified. Lines are read exactly as
// FirstReadyDevice reads them, so the first Ready entry is always the device it
// returns; adb's own "* daemon ..." notes are not devices.
std::vector<ListedDevice> ClassifyDevices(std::string_view output);

}  // namespace usb
