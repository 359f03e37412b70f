#pragma once
// The Android Debug Bridge: finding a ready device and forwarding a TCP port to it.
// Every call runs one short-lived `adb` child under the given context (and, but for
// the removal, within platform::kRunDeadline) and keeps no state, so any thread may call any of these at any time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace usb {

// Whether an `adb` executable is found on PATH (looked up at every call).
bool Available();

// What a successful `adb devices` printed on standard output; else the run's failure
// ("adb devices: exit status 1", the start failure, the context's error).
platform::Result<std::string> Devices(const platform::Context& ctx);

// The serial of the first ready device that `adb devices` lists, or nullopt when
// there is none or adb fails, cannot start, or is cancelled.
std::optional<std::string> DeviceConnected(const platform::Context& ctx);

// Forwards the desktop's TCP port to the same port on the device (adb chooses the
// device when serial is empty). On failure: "adb forward failed: <failure>: <output>".
platform::Status Forward(const platform::Context& ctx, std::string_view serial, int64_t port);

// What a successful `adb forward --list` printed on standard output; else the run's
// failure.
platform::Result<std::string> ListForwards(const platform::Context& ctx);

// Removes that forward. A clean-up that may fail harmlessly: the result is not looked at.
// Only ctx bounds it, so that a removal during shutdown gets the time its caller gives.
void RemoveForward(const platform::Context& ctx, std::string_view serial, int64_t port);

}  // namespace usb
