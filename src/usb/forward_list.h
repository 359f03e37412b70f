#pragma once
// Reading what `adb forward --list` prints: one forward a line, "SERIAL LOCAL REMOTE".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace usb {

// The serials of the devices that have a forward from the desktop's TCP port
// (local end "tcp:PORT"), in the order listed.
std::vector<std::string> ForwardsOfPort(std::string_view list, int64_t port);

}  // namespace usb
