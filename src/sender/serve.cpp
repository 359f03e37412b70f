#include "sender/serve.h"

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "platform/format.h"
#include "platform/log.h"
#include "platform/log_limit.h"
#include "sender/capture_outage.h"
#include "sender/first_claim.h"
#include "sender/phone_presence.h"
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
  // The phone whose capture failed, while the capture is tried again.
  std::optional<CaptureOutage> outage;
  std::optional<uint32_t> lastPhone;  // its registers are checked first
  // What the loop says again and again, each said within its limits.
  RegisterNotes notes;
  StreamErrorReport streamErrors("WiFi");
  platform::LogLimiter watchNotes(std::chrono::hours(1));
  while (!ctx.Done()) {
    std::optional<CaptureOutage::Clock::time_point> until;
    if (outage) until = outage->NextTry();
    auto target = advertiseAndWait(ctx, cfg.name, cfg.controlPort, ads, claim, notes, lastPhone, until);
    bool retry = false;
    if (!target.ok()) {
      if (ctx.Done()) break;
      if (outage && target.error().Is(platform::ErrorKind::Timeout)) {
        if (!PhoneStillThere(ctx, outage->Phone())) {
          platform::Log("WiFi: the phone at {} left meanwhile; letting it go", outage->Phone().ToString());
          outage.reset();
          continue;
        }
        target = outage->Phone();
        retry = true;
      } else {
        platform::Log("WiFi: {} — WiFi path disabled", target.error().Message());
        return target.error();
      }
    }
    const std::string phone = target->ToString();
    // Another phone that got the stream by the usual rules ends the wait for this one.
    if (outage && phone != outage->Phone().ToString()) outage.reset();
    auto lease = slot.tryAcquire();
    if (!lease) {
      if (retry) {
        platform::Log("WiFi: USB is active; letting the phone at {} go", phone);
        outage.reset();
      } else {
        platform::Log("WiFi: phone registered at {} but USB is active; ignoring", phone);
      }
      continue;
    }
    const uint64_t refusals = slot.Refusals();
    if (!retry) platform::Log("WiFi: phone registered at {} — streaming (UDP)", phone);
    // A try of our own mostly ends at once: the advertiser goes on meanwhile.
    if (!retry) ads.Stop();
    lastPhone = target->IPv4HostOrder();
    const bool recovering = outage.has_value();
    bool sounded = false;
    UdpOptions opts{.endWhenUnreachable = true, .recapture = cfg.capture.get(), .notes = &watchNotes, .firstSent = [&] {
                      sounded = true;
                      if (!recovering) return;
                      ads.Stop();
                      platform::Log("WiFi: sound is back; streaming to {} again", phone);
                    }};
    // A phone that closed its app refuses the datagrams, one that left the network
    // stops answering its presence probes (or resolving): the stream ends and the
    // path is advertised again, so it (or another phone) can come.
    platform::Status ended = stream(ctx, target.value(), cfg.DeviceNow(ctx), cfg.framesPer, vol, opts);
    lease.reset();
    if (sounded) outage.reset();
    // A USB phone that waited meanwhile gets the slot, as after any stream.
    const bool captureFailed = !ended.ok() && ended.error().Is(platform::ErrorKind::Capture) && !ctx.Done() &&
                               slot.Refusals() == refusals;
    if (outage && captureFailed) {
      outage->TryFailed(CaptureOutage::Clock::now());  // still no sound: a longer pause
      if (retry) continue;                             // a try of our own ends without a word
    } else {
      outage.reset();
    }
    streamErrors.Ended(ended);
    platform::Log("WiFi: stream ended; re-armed");
    if (captureFailed && !outage && target->IsIPv4()) {
      // The sound server may be restarting: the phone keeps its claim meanwhile.
      outage.emplace(target.value(), CaptureOutage::Clock::now());
      claim.Keep(target->IPv4HostOrder(), FirstClaim::Clock::now());
      platform::Log("WiFi: trying the capture again (every {} to {}); the phone at {} keeps the stream",
                    platform::FormatDuration(CaptureOutage::FirstPause),
                    platform::FormatDuration(CaptureOutage::LastPause), phone);
    }
    if (!ended.ok() && ended.error().Is(platform::ErrorKind::PeerGone) && !ctx.Done()) {
      claim.Keep(target->IPv4HostOrder(), FirstClaim::Clock::now());
      platform::Log("keeping the stream for {} for {} s", target->IP(),
                    std::chrono::duration_cast<std::chrono::seconds>(FirstClaim::Window).count());
    }
  }
  return {};
}

}  // namespace sender
