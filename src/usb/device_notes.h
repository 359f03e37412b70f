#pragma once
// What the USB loop tells the user about devices that are not ready, passes that
// fail and the adb watch, worded once here. Each note is said when the situation first arises
// or changes, never once per poll: the loop asks adb again and again, and the
// same answer must not flood the log.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "usb/device_list.h"

namespace usb {

// The log line (with its "USB: " prefix) that explains a device in a state other
// than ready, and what to do about it. Empty for a ready device.
std::string ExplainState(const ListedDevice& d);

// The adb watch could not start or ended, for why: adb devices is asked every poll.
std::string WatchFellBackNote(const platform::Error& why, platform::Duration poll);
// The adb watch works again.
std::string WatchResumedNote();
// A device that adb listed is no longer listed.
std::string DeviceLeftNote(std::string_view serial);

// Follows the successive device lists of one loop.
class DevicePicture {
 public:
  // The lines to log for this list: one for each device whose not-ready state is
  // new or changed since the previous list, one for each device listed before and
  // not now (unplugged), and, when more than one device is ready and that set
  // changed, one naming the serial that will be used (the first one listed).
  // Nothing when the picture is the same as before.
  std::vector<std::string> Update(const std::vector<ListedDevice>& devices);
  // What a failed `adb forward` for serial is said as (after "USB: "). A device
  // that adb calls offline there (a pulled cable, before its list says so) gets the
  // advice of a device listed offline, and a list that shows it offline next says
  // nothing more; any other failure is "device SERIAL: " and why.
  std::string ForwardFailure(std::string_view serial, const platform::Error& why);

 private:
  std::map<std::string, std::string> notReady_;  // serial -> state word
  std::vector<std::string> ready_;
  std::set<std::string> listed_;
};

// Remembers the last failure said for each device, so that a pass failing the
// same way again says nothing.
class FailureNotes {
 public:
  // True when cause is not what was last said for serial: the caller logs it.
  bool ShouldSay(std::string_view serial, std::string_view cause);
  // A stream ran: the next failure, and the hint, are news again.
  void Clear() {
    last_.clear();
    hinted_.clear();
  }
  // Forgets what was said for serial (a step that failed now works).
  void Forget(std::string_view serial);
  // Forgets every device that is not in this list: one that is plugged in again
  // is news again.
  void Retain(const std::vector<ListedDevice>& devices);
  // True the first time for serial while it stays listed and nothing streams: a
  // hint worth one line per presence of the device and again after each stream.
  bool FirstHint(std::string_view serial);

 private:
  static constexpr size_t MaxDevices = 32;
  std::map<std::string, std::string, std::less<>> last_;
  std::set<std::string, std::less<>> hinted_;
};

}  // namespace usb
