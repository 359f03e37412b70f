// Feeds arbitrary `adb devices` output to the device-list parser and the state
// classifier, and the same bytes to the `adb track-devices` framing. Checks that a
// serial either returns is a non-empty, blank-free field that occurs in the input,
// that the classifier's first ready device is the parser's device, that the notes
// drawn from a list are well formed, and that framing does not depend on how the
// output is split into reads.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/text.h"
#include "usb/device_list.h"
#include "usb/device_notes.h"
#include "usb/track_frames.h"

namespace {

void CheckSerial(std::string_view in, std::string_view serial) {
  if (serial.empty() || in.find(serial) == std::string_view::npos) std::abort();
  if (platform::Fields(serial).size() != 1) std::abort();
  if (serial.starts_with("List of devices")) std::abort();
}

void CheckList(std::string_view in) {
  auto serial = usb::FirstReadyDevice(in);
  if (serial) CheckSerial(in, *serial);

  auto devices = usb::ClassifyDevices(in);
  const usb::ListedDevice* firstReady = nullptr;
  for (const auto& d : devices) {
    CheckSerial(in, d.serial);
    if (d.stateWord.empty()) std::abort();
    if (d.state == usb::DeviceState::Ready && firstReady == nullptr) firstReady = &d;
    if ((d.state == usb::DeviceState::Ready) != usb::ExplainState(d).empty()) std::abort();
  }
  if ((firstReady == nullptr) != !serial) std::abort();
  if (firstReady != nullptr && firstReady->serial != *serial) std::abort();

  // The same list twice: the second time says nothing.
  usb::DevicePicture picture;
  for (const auto& line : picture.Update(devices)) {
    if (!line.starts_with("USB: ")) std::abort();
  }
  if (!picture.Update(devices).empty()) std::abort();
}

struct Framed {
  std::vector<std::string> lists;
  bool broken = false;
  friend bool operator==(const Framed&, const Framed&) = default;
};

Framed Frame(std::string_view in, size_t chunk) {
  usb::TrackFrames f;
  Framed out;
  for (size_t i = 0; i < in.size(); i += chunk) {
    f.Feed(in.substr(i, chunk));
    while (auto l = f.Next()) out.lists.push_back(std::move(*l));
  }
  out.broken = f.Broken();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckList(in);

  Framed whole = Frame(in, in.size() + 1);
  size_t framedBytes = 0;
  for (const auto& l : whole.lists) {
    if (l.size() > usb::TrackFrames::MaxList) std::abort();
    framedBytes += 4 + l.size();
    CheckList(l);
  }
  if (framedBytes > in.size()) std::abort();
  const size_t chunk = size > 0 ? 1 + data[0] % 7 : 1;
  if (!(Frame(in, chunk) == whole)) std::abort();
  return 0;
}
