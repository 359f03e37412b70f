#include "usb/device_list.h"

#include "platform/text.h"

namespace usb {

std::optional<std::string> firstReadyDevice(std::string_view output) {
  for (std::string_view raw : platform::SplitLines(output)) {
    std::string_view line = platform::TrimSpace(raw);
    if (line.empty() || line.starts_with("List of devices")) continue;
    auto fields = platform::Fields(line);
    if (fields.size() >= 2 && fields[1] == "device") return std::string(fields[0]);
  }
  return std::nullopt;
}

}  // namespace usb
