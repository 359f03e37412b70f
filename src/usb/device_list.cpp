/*
 * Turns the text of an adb device list into one usable serial or a classified list of devices.
 * Both public functions walk the text through ForEachDeviceLine, so they agree on which lines
 * count and how fields split. Each passes a callback that sees one line's fields and decides
 * whether the walk goes on; StateOf then maps the second field for ClassifyDevices.
 */
#include "usb/device_list.h"

#include <array>
#include <utility>

#include "platform/text/text.h"

namespace usb {
namespace {

// The trimmed device lines of a list: not blank, not the header.
template <class F>
void ForEachDeviceLine(std::string_view output, F&& f) {
  for (std::string_view raw : platform::SplitLines(output)) {
    std::string_view line = platform::TrimSpace(raw);
    if (line.empty() || line.starts_with("List of devices")) continue;
    // True from f ends the walk: FirstReadyDevice stops at its first match, while ClassifyDevices
    // returns false throughout.
    if (f(platform::Fields(line))) return;
  }
}

// Reads fields[1] unchecked, so the caller must have seen at least two fields.
DeviceState StateOf(const std::vector<std::string_view>& fields) {
  std::string_view word = fields[1];
  if (word == "device") return DeviceState::Ready;
  if (word == "unauthorized") return DeviceState::Unauthorized;
  if (word == "offline") return DeviceState::Offline;
  // "no permissions (user in plugdev group; are your udev rules wrong?); see [...]"
  if (word == "no" && fields.size() > 2 && fields[2].starts_with("permissions")) return DeviceState::NoPermissions;
  constexpr std::array<std::string_view, 5> bootModes = {"recovery", "sideload", "bootloader", "rescue", "fastbootd"};
  for (std::string_view m : bootModes) {
    if (word == m) return DeviceState::BootMode;
  }
  return DeviceState::Other;
}

}  // namespace

std::optional<std::string> FirstReadyDevice(std::string_view output) {
  std::optional<std::string> serial;
  ForEachDeviceLine(output, [&](const std::vector<std::string_view>& fields) {
    if (fields.size() >= 2 && fields[1] == "device") serial = std::string(fields[0]);
    return serial.has_value();
  });
  return serial;
}

std::vector<ListedDevice> ClassifyDevices(std::string_view output) {
  std::vector<ListedDevice> out;
  ForEachDeviceLine(output, [&](const std::vector<std::string_view>& fields) {
    if (fields.size() < 2) return false;
    DeviceState state = StateOf(fields);
    // adb's notes while it starts its server ("* daemon not running; starting now ...").
    if (fields[0] == "*" && state != DeviceState::Ready) return false;
    // The state is split across fields, leaving just "no" in fields[1], so the two-word form is
    // restored here.
    std::string word = state == DeviceState::NoPermissions ? "no permissions" : std::string(fields[1]);
    out.push_back({std::string(fields[0]), state, std::move(word)});
    return false;
  });
  return out;
}

}  // namespace usb
