#include "sender/app.h"

#include <cstdio>
#include <memory>

#include "capture/monitors.h"
#include "platform/text/format.h"
#include "platform/core/log.h"
#include "platform/net/resolve.h"
#include "platform/core/signals.h"
#include "proto/packet.h"
#include "sender/capture_device.h"
#include "sender/keys.h"
#include "sender/serve.h"
#include "sender/serve_config.h"
#include "sender/start_checks.h"
#include "sender/stream.h"

namespace sender {

App::App(Options opt)
    : opt_(std::move(opt)),
      signals_(platform::SignalContext()),
      run_(platform::Context::WithCancel(*signals_)),
      fatal_(run_),
      vol_(opt_.volume) {}

App::~App() {
  Shutdown();
  platform::ReleaseSignals();
}

int App::Run() {
  // One serving sender at a time: a second one would fight the first over the
  // control port and the adb forward. Taken before anything else is said or done.
  if (opt_.Mode() == RunMode::Serve) serveLock_ = TakeServeLock(fatal_);
  if (!fatal_.Line()) Begin();

  // A fatal line is the last word: no "stopped" after it.
  if (std::optional<std::string> line = fatal_.Line()) {
    platform::LogLine(*line);
    Shutdown();
    return 1;
  }
  Shutdown();
  if (platform::LogBroken()) return BrokenLogStatus;
  if (opt_.Mode() == RunMode::List) return 0;
  platform::Log("stopped");
  // Nothing left to serve (the WiFi path failed, and no USB) is a failure.
  return nothingToServe_ ? 1 : 0;
}

void App::Begin() {
  LogStartWarnings(opt_);
  if (opt_.Mode() == RunMode::List) {
    ListMode();
    return;
  }
  std::string device = opt_.device;
  if (device.empty()) {
    auto def = capture::DefaultMonitor(*run_);
    if (!def.ok()) {
      fatal_.Report(fmt::format("default monitor: {}", def.error().Message()));
      return;
    }
    device = def.value();
  }
  RunStreams(device);
}

void App::ListMode() {
  auto names = capture::ListMonitors(*run_);
  if (!names.ok()) {
    fatal_.Report(fmt::format("list monitors: {}", names.error().Message()));
    return;
  }
  std::string out;
  if (names->empty()) {
    out = "no monitor sources found\n";
  } else {
    out = "Capturable monitor sources:\n";
    for (const auto& n : names.value()) out += "  " + n + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void App::RunStreams(const std::string& device) {
  platform::Log("capturing from {} ({} Hz, {} ch, s16le)", device, proto::SampleRate, proto::Channels);
  platform::Log("volume: {}% (use +/- to adjust, m to mute, u for unity)", platform::Fixed(vol_.Get() * 100, 0));

  // Reads standard input until it ends or the run does; joined by shutdown.
  keys_ = std::thread([this] { volumeKeys(*run_, vol_); });
  // Which device the streams capture as the desktop changes; the follower keeps it
  // up to date from the change events it watches anyway.
  auto source = std::make_shared<CaptureDevice>(device, !opt_.device.empty());
  if (opt_.followOSVolume) osVolume_ = startOSVolume(*run_, device, opt_.osVolumePoll, vol_, source);

  switch (opt_.Mode()) {
    case RunMode::TCPTo:
      ManualTCP(device, source.get());
      break;
    case RunMode::UDPTo:
      ManualUDP(device, source.get());
      break;
    case RunMode::Serve:
      ServePhones(device, source);
      break;
    case RunMode::List:
      break;  // Begin lists instead and streams nothing
  }
}

void App::ManualTCP(const std::string& device, CaptureDevice* source) {
  const platform::Context& ctx = *run_;
  platform::Log("streaming over TCP to {} (manual)", opt_.tcpAddr);
  platform::Status st = streamTCP(ctx, opt_.tcpAddr, device, opt_.frames, vol_, source);
  if (!st.ok() && !ctx.Done()) fatal_.Report(fmt::format("tcp stream: {}", st.error().Message()));
}

void App::ManualUDP(const std::string& device, CaptureDevice* source) {
  const platform::Context& ctx = *run_;
  // A lookup cut short by SIGINT or SIGTERM is a normal end, as a cancelled dial is
  // in the TCP mode.
  auto target = platform::Resolve(ctx, opt_.addr, SOCK_DGRAM);
  if (!target.ok()) {
    if (!ctx.Done()) fatal_.Report(fmt::format("resolve -addr: {}", target.error().Message()));
    return;
  }
  platform::Log("streaming directly to {} (manual)", target->ToString());
  UdpOptions opts;
  opts.recapture = source;
  platform::Status st = stream(ctx, target.value(), device, opt_.frames, vol_, opts);
  if (!st.ok() && !ctx.Done()) fatal_.Report(fmt::format("stream: {}", st.error().Message()));
}

void App::ServePhones(const std::string& device, const std::shared_ptr<CaptureDevice>& source) {
  const platform::Context& ctx = *run_;
  if (!opt_.device.empty()) CheckCaptureDevice(ctx, device);
  ServeConfig cfg{opt_.name,   opt_.controlPort(), opt_.usbMode(), opt_.usbPort, device, source,
                  opt_.frames, opt_.phones};
  nothingToServe_ = !serveBoth(ctx, cfg, vol_, fatal_).ok();
}

void App::Shutdown() {
  run_->Cancel();
  osVolume_.Stop();  // kills and reaps its change watch
  if (keys_.joinable()) keys_.join();
}

}  // namespace sender
