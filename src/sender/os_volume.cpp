#include "sender/os_volume.h"

#include <memory>
#include <thread>

#include "osvol/tracker.h"
#include "platform/text/format.h"
#include "platform/core/log.h"

namespace sender {

std::string SinkOfDevice(std::string_view dev) {
  constexpr std::string_view suffix = ".monitor";
  if (dev.ends_with(suffix)) dev.remove_suffix(suffix.size());
  return std::string(dev);
}

OSVolume& OSVolume::operator=(OSVolume&& o) noexcept {
  if (this != &o) {
    Stop();
    ctx_ = std::move(o.ctx_);
    tracker_ = std::move(o.tracker_);
  }
  return *this;
}

void OSVolume::Stop() {
  if (ctx_) ctx_->Cancel();
  if (tracker_.joinable()) tracker_.join();
}

OSVolume startOSVolume(const platform::Context& parent, const std::string& dev, platform::Duration osPoll,
                       gain::Control& vol, std::shared_ptr<osvol::SinkChoice> choice) {
  // The tracker words what it has to say; its lines go to the log as they come.
  std::shared_ptr<osvol::Tracker> tracker =
      osvol::Tracker::New(SinkOfDevice(dev), osPoll, vol, platform::LogLine);
  tracker->ChooseSinkBy(std::move(choice));
  if (!tracker->Probe(parent)) {
    platform::Log("OS-volume following unavailable (backend {} not usable here)",
                  platform::Quote(tracker->BackendName()));
    return {};
  }

  // Logged before the thread starts, so the tracker's own lines come after it.
  platform::Log("following OS volume via {} (poll {})", tracker->BackendName(), platform::FormatDuration(osPoll));

  OSVolume f;
  f.ctx_ = platform::Context::WithCancel(parent);
  f.tracker_ = std::thread([ctx = f.ctx_, tracker] { tracker->Run(*ctx); });
  return f;
}

}  // namespace sender
