// Feeds arbitrary `adb devices` output to the device-list parser and the state
// classifier. Checks that a serial either returns is a non-empty, blank-free field
// that occurs in the input, that the classifier's first ready device is the parser's
// device, and that the notes drawn from the list are well formed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/text.h"
#include "usb/device_list.h"
#include "usb/device_notes.h"

namespace {

void checkSerial(std::string_view in, std::string_view serial) {
  if (serial.empty() || in.find(serial) == std::string_view::npos) std::abort();
  if (platform::Fields(serial).size() != 1) std::abort();
  if (serial.starts_with("List of devices")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto serial = usb::firstReadyDevice(in);
  if (serial) checkSerial(in, *serial);

  auto devices = usb::ClassifyDevices(in);
  const usb::ListedDevice* firstReady = nullptr;
  for (const auto& d : devices) {
    checkSerial(in, d.serial);
    if (d.stateWord.empty()) std::abort();
    if (d.state == usb::DeviceState::Ready && firstReady == nullptr) firstReady = &d;
    if ((d.state == usb::DeviceState::Ready) == usb::ExplainState(d).empty()) std::abort();
  }
  if ((firstReady == nullptr) != !serial) std::abort();
  if (firstReady != nullptr && firstReady->serial != *serial) std::abort();

  // The same list twice: the second time says nothing.
  usb::DevicePicture picture;
  for (const auto& line : picture.Update(devices)) {
    if (!line.starts_with("USB: ")) std::abort();
  }
  if (!picture.Update(devices).empty()) std::abort();
  return 0;
}
