// Feeds arbitrary `adb devices` output to the device-list parser. Checks that a serial
// it returns is a non-empty, blank-free field that occurs in the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/text.h"
#include "usb/device_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto serial = usb::firstReadyDevice(in);
  if (serial) {
    if (serial->empty() || in.find(*serial) == std::string_view::npos) std::abort();
    if (platform::Fields(*serial).size() != 1) std::abort();
    if (serial->starts_with("List of devices")) std::abort();
  }
  return 0;
}
