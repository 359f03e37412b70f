#include "sender/capture_device.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "capture/monitors.h"
#include "platform/text/format.h"
#include "platform/core/log.h"
#include "platform/core/log_limit.h"
#include "sender/os_volume.h"
#include "sender/start_checks.h"

namespace sender {
namespace {

// A server that cannot say its default (it restarts, say) is said once a minute.
void SayNoDefault(platform::LogLimiter& notes, const platform::Error& err) {
  if (notes.Allow("default")) {
    platform::Log("cannot ask for the default output ({}); capturing from the last one known", err.Message());
  }
}

}  // namespace

CaptureDevice::CaptureDevice(std::string device, bool named)
    : named_(named), current_(device), lastStream_(std::move(device)) {}

std::string CaptureDevice::ChangedLine(const std::string& device) {
  return fmt::format("capturing from {} (the default output changed)", device);
}

std::string CaptureDevice::LeftLine(const std::string& device, bool capturing) {
  if (capturing) {
    return fmt::format("capture device {} left; the sound server captures its default output until it returns",
                       platform::Quote(device));
  }
  return fmt::format("capture device {} left; phones will get no audio until it returns", platform::Quote(device));
}

std::string CaptureDevice::BackLine(const std::string& device) {
  return fmt::format("capture device {} is back; capturing from it again", platform::Quote(device));
}

platform::Result<std::string> CaptureDevice::ForStream(const platform::Context& ctx) {
  if (named_) {
    std::string device;
    {
      std::lock_guard lock(mu_);
      device = lastStream_;
    }
    // No listing (no pactl, or the server is away): captured as given, as the
    // capture's own failure then says more than we could.
    auto sources = capture::ListSources(ctx);
    if (!sources.ok()) return device;
    const bool here = std::find(sources->begin(), sources->end(), device) != sources->end();
    {
      std::lock_guard lock(mu_);
      Seen(here);
    }
    if (here) return device;
    // Asked only now, for the hint.
    auto sinks = capture::ListSinks(ctx);
    const std::vector<std::string> sinkNames = sinks.ok() ? sinks.value() : std::vector<std::string>{};
    return platform::Error(MissingDeviceLine(device, sources.value(), sinkNames), platform::ErrorKind::Capture);
  }
  bool ask = false;
  {
    std::lock_guard lock(mu_);
    ask = !live_;
  }
  if (ask) (void)DefaultNow(ctx);
  std::lock_guard lock(mu_);
  if (current_ != lastStream_) {
    lastStream_ = current_;
    platform::LogLine(ChangedLine(current_));
  }
  return lastStream_;
}

std::optional<std::string> CaptureDevice::DefaultNow(const platform::Context& ctx) {
  platform::Result<std::string> def = capture::DefaultMonitor(ctx);
  if (!def.ok()) {
    if (!ctx.Done()) SayNoDefault(noDefault_, def.error());
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  current_ = def.value();
  return current_;
}

platform::Ctx CaptureDevice::CaptureContext(const platform::Context& ctx) {
  platform::Ctx c = platform::Context::WithCancel(ctx);
  std::lock_guard lock(mu_);
  capture_ = c;
  return c;
}

void CaptureDevice::CaptureRunning() {
  std::lock_guard lock(mu_);
  if (!backPending_ || present_ != true) return;
  backPending_ = false;
  platform::LogLine(BackLine(lastStream_));
}

std::optional<std::string> CaptureDevice::SinkNow(const platform::Context& ctx) {
  if (named_) {
    CheckPresence(ctx);
    return std::nullopt;
  }
  std::optional<std::string> monitor = DefaultNow(ctx);
  if (!monitor) return std::nullopt;
  return SinkOfDevice(*monitor);
}

void CaptureDevice::EventsLive(bool live) {
  std::lock_guard lock(mu_);
  live_ = live;
}

void CaptureDevice::CheckPresence(const platform::Context& ctx) {
  auto sources = capture::ListSources(ctx);
  if (!sources.ok()) return;  // the server is away; its return brings another event
  std::lock_guard lock(mu_);
  Seen(std::find(sources->begin(), sources->end(), lastStream_) != sources->end());
}

void CaptureDevice::Seen(bool here) {
  const std::optional<bool> was = std::exchange(present_, here);
  // The first listing only learns: a device absent at start was said by the start
  // check, and one never seen cannot have left.
  if (!was || *was == here) return;
  platform::Ctx running = capture_.lock();
  const bool capturing = running && !running->Done();
  if (!here) {
    left_ = true;
    backPending_ = false;
    platform::LogLine(LeftLine(lastStream_, capturing));
    return;
  }
  // Back only after a "left": a device first seen now was never captured. Said once
  // a capture reads from it: the running one, started again on it now, or the next
  // stream's.
  backPending_ = std::exchange(left_, false);
  if (capturing) running->Cancel();
}

}  // namespace sender
