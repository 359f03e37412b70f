#include "sender/os_volume.h"

#include <fmt/format.h>

#include <memory>
#include <thread>

#include "osvol/tracker.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/ticker.h"

namespace sender {

std::string sinkOfDevice(std::string_view dev) {
  constexpr std::string_view suffix = ".monitor";
  if (dev.ends_with(suffix)) dev.remove_suffix(suffix.size());
  return std::string(dev);
}

std::optional<std::string> bridgeTick(double factor, gain::Control& vol, double& last) {
  // Set on every tick, changed or not: it also repairs a q8 that a concurrent
  // keyboard command computed from an older OS factor.
  vol.SetOS(factor);
  if (factor == last) return std::nullopt;
  last = factor;
  return fmt::format("OS volume: {}% (effective phone volume {}%)", platform::Fixed(factor * 100, 0),
                     platform::Fixed(vol.Effective() * 100, 0));
}

void startOSVolume(const platform::Ctx& ctx, const std::string& dev, platform::Duration osPoll, gain::Control& vol) {
  std::shared_ptr<osvol::Tracker> tracker = osvol::Tracker::New(sinkOfDevice(dev), osPoll);
  if (!tracker->Probe(*ctx)) {
    platform::Log("OS-volume following unavailable (backend {} not usable here)",
                  platform::Quote(tracker->BackendName()));
    return;
  }

  std::thread([ctx, tracker] { tracker->Run(*ctx); }).detach();

  std::thread([ctx, tracker, osPoll, &vol] {
    platform::Ticker ticker(osPoll);
    double last = -1.0;  // no factor is negative, so the first tick always logs
    while (!ctx->done() && ticker.Wait(*ctx)) {
      if (auto line = bridgeTick(tracker->Factor(), vol, last)) platform::LogLine(*line);
    }
    ticker.Stop();
  }).detach();

  platform::Log("following OS volume via {} (poll {})", tracker->BackendName(), platform::FormatDuration(osPoll));
}

}  // namespace sender
