#pragma once
// A long-lived `adb track-devices` child that reports each change of adb's device
// list, so a waiting caller needs no `adb devices` run per poll.

#include <optional>
#include <string>

#include "platform/process/child.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "usb/track_frames.h"

namespace usb {

class DeviceWatch {
 public:
  // Starts `adb track-devices` under ctx (killed when ctx ends or the watch is
  // destroyed). Errors: the start failure.
  static platform::Result<DeviceWatch> Start(const platform::Context& ctx);

  // Readable when the child wrote something or ended.
  int Descriptor() const { return child_.OutputFd(); }

  // Takes what the child wrote so far, without waiting. Returns the newest complete
  // list (nullopt when no new one came), or an error once the watch is over: the
  // child ended ("adb track-devices: exit status 1", "... ended") or printed
  // something that is not a framed list. A list that came with the end is returned
  // first; the call after it, and every later one, returns the error.
  platform::Result<std::optional<std::string>> Read();

 private:
  explicit DeviceWatch(platform::Child child) : child_(std::move(child)) {}
  platform::Error end(platform::Error why);

  platform::Child child_;
  TrackFrames frames_;
  std::optional<platform::Error> ended_;
};

}  // namespace usb
