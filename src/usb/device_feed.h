#pragma once
// Where the USB loop learns adb's device list. While an `adb track-devices` watch
// works, its newest list is the answer and a change wakes the waiter at once; when
// the watch cannot start or ends, `adb devices` answers each time and the watch is
// tried again later (platform::WatchOrPoll: after 1 s, then doubling up to a minute).
//
// The watch is exact about which devices are ready, but not about why one is not:
// adb does not report every step of a phone's authorisation there, so an
// unauthorized phone may read as offline for good. A list from the watch that shows
// a device which is not ready is therefore not exact; once such a list has stood
// for a poll period, `adb devices` answers again (every poll period, as long as it
// stands). A list with no such device needs no child at all.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/watch_or_poll.h"
#include "usb/device_watch.h"

namespace usb {

class DeviceFeed {
 public:
  using Clock = platform::WatchOrPoll::Clock;
  // How long a new watch may take to print its first list (it may start the adb
  // server first) before it counts as not working.
  static constexpr platform::Duration FirstListBound = std::chrono::seconds(5);

  // poll: how often adb devices is asked while no watch works.
  explicit DeviceFeed(platform::Duration poll) : poll_(poll) {}

  struct List {
    std::string text;    // as `adb devices` prints it (with or without its header)
    bool exact = false;  // the states of devices that are not ready can be trusted
  };

  // The device list as adb sees it now: the watch's newest, or what `adb devices`
  // prints. Errors: those of `adb devices`.
  platform::Result<List> Current(const platform::Context& ctx);

  // Waits until the list may have changed: the watch reports a new list or ends,
  // or, without a watch, the poll period has passed. Returns at once when ctx ends.
  void WaitChange(const platform::Context& ctx);

  // Lines for the log about the watch (it fell back to polling, it works again),
  // each once; the caller takes them after each call.
  std::vector<std::string> TakeNotes() { return std::exchange(notes_, {}); }

  bool Watching() const { return watch_.has_value(); }

 private:
  void StartIfDue(const platform::Context& ctx);
  // Takes the watch's news without waiting; false when the watch ended.
  bool Drain();
  void FallBack(const platform::Error& why);

  const platform::Duration poll_;
  std::optional<DeviceWatch> watch_;
  std::optional<std::string> latest_;  // the watch's newest list
  bool askAdb_ = false;                 // latest_ names a device that is not ready, and has stood
  platform::WatchOrPoll policy_;
  std::vector<std::string> notes_;
};

}  // namespace usb
