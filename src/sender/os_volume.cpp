#include "sender/os_volume.h"

#include <poll.h>

#include <fmt/format.h>

#include <cerrno>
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

namespace {

// The bridge thread: hands the tracker's factor to the gain control on every tick,
// and at once when a reading has changed it.
void runBridge(const platform::Context& ctx, osvol::Tracker& tracker, platform::Duration osPoll, gain::Control& vol) {
  platform::Ticker ticker(osPoll);
  double last = -1.0;  // no factor is negative, so the first tick always logs
  while (!ctx.done()) {
    pollfd fds[2] = {{ticker.fd(), POLLIN, 0}, {tracker.ChangedFd(), POLLIN, 0}};
    platform::WaitResult r = platform::WaitAny(ctx, fds, platform::Duration(-1));
    if (r == platform::WaitResult::Canceled) break;
    if (r == platform::WaitResult::Error) {
      // A wait that fails fails again at once: stop rather than spin.
      platform::Log("OS-volume bridge stopped: {}", platform::SysError("poll", errno).message());
      break;
    }
    const bool tick = ticker.Pending();
    const bool changed = tracker.TakeChange();
    if (!tick && !changed) continue;
    if (auto line = bridgeTick(tracker.Factor(), vol, last)) platform::LogLine(*line);
  }
  ticker.Stop();
}

}  // namespace

OSVolume& OSVolume::operator=(OSVolume&& o) noexcept {
  if (this != &o) {
    Stop();
    ctx_ = std::move(o.ctx_);
    tracker_ = std::move(o.tracker_);
    bridge_ = std::move(o.bridge_);
  }
  return *this;
}

void OSVolume::Stop() {
  if (ctx_) ctx_->cancel();
  if (tracker_.joinable()) tracker_.join();
  if (bridge_.joinable()) bridge_.join();
}

OSVolume startOSVolume(const platform::Ctx& parent, const std::string& dev, platform::Duration osPoll,
                       gain::Control& vol) {
  // The tracker words what it has to say; its lines go to the log as they come.
  std::shared_ptr<osvol::Tracker> tracker = osvol::Tracker::New(sinkOfDevice(dev), osPoll, platform::LogLine);
  if (!tracker->Probe(*parent)) {
    platform::Log("OS-volume following unavailable (backend {} not usable here)",
                  platform::Quote(tracker->BackendName()));
    return {};
  }

  // Logged before the threads start, so the tracker's own lines come after it.
  platform::Log("following OS volume via {} (poll {})", tracker->BackendName(), platform::FormatDuration(osPoll));

  OSVolume f;
  f.ctx_ = platform::Context::WithCancel(parent);
  f.tracker_ = std::thread([ctx = f.ctx_, tracker] { tracker->Run(*ctx); });
  f.bridge_ = std::thread([ctx = f.ctx_, tracker, osPoll, &vol] { runBridge(*ctx, *tracker, osPoll, vol); });
  return f;
}

}  // namespace sender
