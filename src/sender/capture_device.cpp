#include "sender/capture_device.h"

#include <chrono>

#include <fmt/format.h>

#include "capture/monitors.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/log_limit.h"
#include "sender/os_volume.h"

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

std::string CaptureDevice::ForStream(const platform::Context& ctx) {
  if (named_) {
    std::lock_guard lock(mu_);
    return lastStream_;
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
  bool here = false;
  for (const auto& s : sources.value()) here = here || s == lastStream_;
  std::lock_guard lock(mu_);
  if (here == present_) return;
  present_ = here;
  if (!here) {
    platform::Log("capture device {} left; the sound server captures its default output until it returns",
                  platform::Quote(lastStream_));
    return;
  }
  platform::Log("capture device {} is back; capturing from it again", platform::Quote(lastStream_));
  if (capture_) capture_->Cancel();  // the running stream starts its capture again on it
}

}  // namespace sender
