#pragma once
// Makes the phone follow the desktop's volume slider and mute switch for the sink
// whose monitor is captured: a tracker thread reads the sink when the sound server
// reports a change (or polls it when it reports none) and sets the desktop's factor
// of the gain control itself.

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "gain/control.h"
#include "osvol/sink_choice.h"
#include "platform/core/context.h"

namespace sender {

// A running follower: its thread under a context of its own, which ends with the
// program's or at Stop.
class OSVolume {
 public:
  OSVolume() = default;  // nothing running
  OSVolume(OSVolume&& o) noexcept = default;
  OSVolume& operator=(OSVolume&& o) noexcept;
  ~OSVolume() { Stop(); }

  // Ends the thread and waits for it, so the children it runs (the long-lived
  // change watch among them) are killed and reaped before this returns.
  void Stop();

 private:
  friend OSVolume startOSVolume(const platform::Context&, const std::string&, platform::Duration, gain::Control&,
                                std::shared_ptr<osvol::SinkChoice>);
  platform::Ctx ctx_;
  std::thread tracker_;
};

// Builds and probes the follower on the caller's thread, then starts its thread
// (it runs until ctx ends or Stop) and returns it. When the backend cannot be used
// here it logs so and starts nothing. osPoll must be positive; vol must outlive the
// thread. choice, when given, says which sink to follow as the default output changes.
[[nodiscard]] OSVolume startOSVolume(const platform::Context& ctx, const std::string& dev, platform::Duration osPoll,
                                     gain::Control& vol, std::shared_ptr<osvol::SinkChoice> choice = nullptr);

// The sink a capture device belongs to: dev without one trailing ".monitor".
std::string SinkOfDevice(std::string_view dev);

}  // namespace sender
