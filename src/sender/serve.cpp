#include "sender/serve.h"

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "sender/first_claim.h"
#include "sender/register_wait.h"
#include "sender/stream.h"
#include "sender/stream_report.h"
#include "sender/usb_loop.h"

namespace sender {

platform::Status serveBoth(const platform::Context& ctx, const ServeConfig& cfg, const gain::Control& vol,
                           FatalReport& fatal) {
  StreamSlot slot;
  platform::Status wifi;
  std::vector<std::thread> loops;  // joining them all is the wait group
  if (cfg.usbMode != USBMode::On) loops.emplace_back([&] { wifi = runWiFiLoop(ctx, cfg, vol, slot); });
  if (cfg.usbMode != USBMode::Off) loops.emplace_back([&] { runUSBLoop(ctx, cfg, vol, slot, fatal); });
  switch (cfg.usbMode) {
    case USBMode::On: platform::Log("USB-only mode"); break;
    case USBMode::Off: platform::Log("WiFi-only mode"); break;
    case USBMode::Both: platform::Log("listening on both WiFi and USB — first phone to connect wins"); break;
  }
  for (auto& t : loops) t.join();
  // Loops end by themselves only when their path is gone; with none left to serve
  // the program must not look as if it had been stopped on request.
  if (!ctx.Done() && !wifi.ok()) return wifi;
  return {};
}

platform::Status runWiFiLoop(const platform::Context& ctx, const ServeConfig& cfg, const gain::Control& vol,
                             StreamSlot& slot) {
  // Kept across a registration turned away; stopped while a phone streams, as the
  // control port is closed then.
  Advertising ads(ctx);
  FirstClaim claim;
  std::optional<uint32_t> lastPhone;  // its registers are checked first
  while (!ctx.Done()) {
    auto target = advertiseAndWait(ctx, cfg.name, cfg.controlPort, ads, claim, lastPhone);
    if (!target.ok()) {
      if (ctx.Done()) break;
      platform::Log("WiFi: {} — WiFi path disabled", target.error().Message());
      return target.error();
    }
    const std::string phone = target->ToString();
    auto lease = slot.tryAcquire();
    if (!lease) {
      platform::Log("WiFi: phone registered at {} but USB is active; ignoring", phone);
      continue;
    }
    platform::Log("WiFi: phone registered at {} — streaming (UDP)", phone);
    ads.Stop();
    lastPhone = target->IPv4HostOrder();
    // A phone that closed its app refuses the datagrams, one that left the network
    // stops answering its presence probes (or resolving): the stream ends and the path is advertised again, so it (or
    // another phone) can come.
    platform::Status ended =
        stream(ctx, target.value(), cfg.dev, cfg.framesPer, vol, UdpOptions{.endWhenUnreachable = true});
    lease.reset();
    ReportStreamError("WiFi", ended);
    platform::Log("WiFi: stream ended; re-armed");
    if (!ended.ok() && ended.error().Is(platform::ErrorKind::PeerGone) && !ctx.Done()) {
      claim.Keep(target->IPv4HostOrder(), FirstClaim::Clock::now());
      platform::Log("keeping the stream for {} for {} s", target->IP(),
                    std::chrono::duration_cast<std::chrono::seconds>(FirstClaim::Window).count());
    }
  }
  return {};
}

}  // namespace sender
