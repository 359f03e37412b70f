// orvalcast-sender: plays the desktop's sound on a phone.

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "capture/monitors.h"
#include "gain/control.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/net.h"
#include "platform/signals.h"
#include "proto/packet.h"
#include "sender/keys.h"
#include "sender/options.h"
#include "sender/os_volume.h"
#include "sender/serve.h"
#include "sender/start_checks.h"
#include "sender/stream.h"

namespace {

int listMode(const platform::Context& ctx) {
  auto names = capture::ListMonitors(ctx);
  if (!names.ok()) platform::Fatal("list monitors: {}", names.error().message());
  std::string out;
  if (names->empty()) {
    out = "no monitor sources found\n";
  } else {
    out = "Capturable monitor sources:\n";
    for (const auto& n : names.value()) out += "  " + n + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const sender::Options opt = sender::ParseOptionsOrExit(argc, argv);
  const platform::Ctx ctx = platform::SignalContext();
  sender::logStartWarnings(opt);

  if (opt.list) {
    int status = listMode(*ctx);
    platform::ReleaseSignals();
    return status;
  }

  std::string device = opt.device;
  if (device.empty()) {
    auto def = capture::DefaultMonitor(*ctx);
    if (!def.ok()) platform::Fatal("default monitor: {}", def.error().message());
    device = def.value();
  }
  platform::Log("capturing from {} ({} Hz, {} ch, s16le)", device, proto::SampleRate, proto::Channels);

  // One gain control for the whole process; threads that outlive main use it until
  // the process ends, so it is never destroyed.
  gain::Control& vol = *gain::Control::New(opt.volume).release();
  platform::Log("volume: {}% (use +/- to adjust, m to mute, u for unity)", platform::Fixed(vol.Get() * 100, 0));

  // The keyboard thread blocks on stdin for the life of the process; it is never joined.
  std::thread([&vol] { sender::volumeKeys(vol); }).detach();

  sender::OSVolume osVolume;
  if (opt.followOSVolume) osVolume = sender::startOSVolume(ctx, device, opt.osVolumePoll, vol);

  int status = 0;
  if (!opt.tcpAddr.empty()) {
    platform::Log("streaming over TCP to {} (manual)", opt.tcpAddr);
    platform::Status st = sender::streamTCP(*ctx, opt.tcpAddr, device, opt.frames, vol);
    if (!st.ok() && !ctx->done()) platform::Fatal("tcp stream: {}", st.error().message());
  } else if (!opt.addr.empty()) {
    // A lookup cut short by SIGINT or SIGTERM is a normal end, as a cancelled dial is
    // in the TCP mode.
    auto target = platform::Resolve(*ctx, opt.addr, SOCK_DGRAM);
    if (target.ok()) {
      platform::Log("streaming directly to {} (manual)", target->ToString());
      platform::Status st = sender::stream(*ctx, target.value(), device, opt.frames, vol);
      if (!st.ok() && !ctx->done()) platform::Fatal("stream: {}", st.error().message());
    } else if (!ctx->done()) {
      platform::Fatal("resolve -addr: {}", target.error().message());
    }
  } else {
    sender::ServeConfig cfg{opt.name, opt.controlPort(), opt.usb, opt.usbPort, device, opt.frames};
    // Nothing left to serve (the WiFi path failed, and no USB) is a failure.
    if (!sender::serveBoth(ctx, cfg, vol).ok()) status = 1;
  }

  osVolume.Stop();  // its change watch must not outlive the process
  platform::Log("stopped");
  platform::ReleaseSignals();
  // Threads still blocked (the keyboard reader) are not waited for.
  std::fflush(stdout);
  _exit(status);
}
