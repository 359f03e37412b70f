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

namespace {

// The WiFi loop: one phone after another, with what it keeps between their streams.
class WiFiLoop {
 public:
  WiFiLoop(const platform::Context& ctx, const ServeConfig& cfg, const gain::Control& vol, StreamSlot& slot)
      : ctx_(ctx), cfg_(cfg), vol_(vol), slot_(slot), ads_(ctx) {}

  platform::Status Run();

 private:
  platform::Result<platform::Address> WaitForPhone();
  bool OutagePhoneStillThere();
  void ServeOne(const platform::Address& target, bool retry);
  void TurnAwayForUSB(const std::string& phone, bool retry);
  platform::Status StreamTo(const platform::Address& target, const std::string& phone, bool& sounded);
  void AfterStream(const platform::Address& target, const std::string& phone, const platform::Status& ended,
                   bool retry, uint64_t refusals);
  void StartOutage(const platform::Address& target, const std::string& phone);

  const platform::Context& ctx_;
  const ServeConfig& cfg_;
  const gain::Control& vol_;
  StreamSlot& slot_;
  // Kept across a registration turned away; stopped while a phone streams, as the
  // control port is closed then.
  Advertising ads_;
  FirstClaim claim_;
  // The phone whose capture failed, while the capture is tried again.
  std::optional<CaptureOutage> outage_;
  std::optional<uint32_t> lastPhone_;  // its registers are checked first
  // What the loop says again and again, each said within its limits.
  RegisterNotes notes_;
  StreamErrorReport streamErrors_{"WiFi"};
  platform::LogLimiter watchNotes_{std::chrono::hours(1)};
};

platform::Status WiFiLoop::Run() {
  while (!ctx_.Done()) {
    auto target = WaitForPhone();
    bool retry = false;
    if (!target.ok()) {
      if (ctx_.Done()) break;
      if (outage_ && target.error().Is(platform::ErrorKind::Timeout)) {
        if (!OutagePhoneStillThere()) continue;
        target = outage_->Phone();
        retry = true;
      } else {
        platform::Log("WiFi: {} — WiFi path disabled", target.error().Message());
        return target.error();
      }
    }
    ServeOne(target.value(), retry);
  }
  return {};
}

// A register, or a timeout when the capture is due to be tried again.
platform::Result<platform::Address> WiFiLoop::WaitForPhone() {
  std::optional<CaptureOutage::Clock::time_point> until;
  if (outage_) until = outage_->NextTry();
  return advertiseAndWait(ctx_, cfg_.name, cfg_.controlPort, ads_, claim_, notes_, lastPhone_, until);
}

bool WiFiLoop::OutagePhoneStillThere() {
  if (!PhoneStillThere(ctx_, outage_->Phone())) {
    platform::Log("WiFi: the phone at {} left meanwhile; letting it go", outage_->Phone().ToString());
    outage_.reset();
    return false;
  }
  return true;
}

void WiFiLoop::ServeOne(const platform::Address& target, bool retry) {
  const std::string phone = target.ToString();
  // Another phone that got the stream by the usual rules ends the wait for this one.
  if (outage_ && phone != outage_->Phone().ToString()) outage_.reset();
  auto lease = slot_.tryAcquire();
  if (!lease) {
    TurnAwayForUSB(phone, retry);
    return;
  }
  const uint64_t refusals = slot_.Refusals();
  if (!retry) platform::Log("WiFi: phone registered at {} — streaming (UDP)", phone);
  // A try of our own mostly ends at once: the advertiser goes on meanwhile.
  if (!retry) ads_.Stop();
  lastPhone_ = target.IPv4HostOrder();
  bool sounded = false;
  platform::Status ended = StreamTo(target, phone, sounded);
  lease.reset();
  if (sounded) outage_.reset();
  AfterStream(target, phone, ended, retry, refusals);
}

void WiFiLoop::TurnAwayForUSB(const std::string& phone, bool retry) {
  if (retry) {
    platform::Log("WiFi: USB is active; letting the phone at {} go", phone);
    outage_.reset();
  } else {
    platform::Log("WiFi: phone registered at {} but USB is active; ignoring", phone);
  }
}

platform::Status WiFiLoop::StreamTo(const platform::Address& target, const std::string& phone, bool& sounded) {
  const bool recovering = outage_.has_value();
  UdpOptions opts{.endWhenUnreachable = true, .recapture = cfg_.capture.get(), .notes = &watchNotes_, .firstSent = [&] {
                    sounded = true;
                    if (!recovering) return;
                    ads_.Stop();
                    platform::Log("WiFi: sound is back; streaming to {} again", phone);
                  }};
  // A phone that closed its app refuses the datagrams, one that left the network
  // stops answering its presence probes (or resolving): the stream ends and the
  // path is advertised again, so it (or another phone) can come.
  auto device = cfg_.DeviceNow(ctx_);
  if (!device.ok()) return device.error();  // no source now: a capture that cannot start
  return stream(ctx_, target, device.value(), cfg_.framesPer, vol_, opts);
}

void WiFiLoop::AfterStream(const platform::Address& target, const std::string& phone, const platform::Status& ended,
                           bool retry, uint64_t refusals) {
  // A USB phone that waited meanwhile gets the slot, as after any stream.
  const bool captureFailed = !ended.ok() && ended.error().Is(platform::ErrorKind::Capture) && !ctx_.Done() &&
                             slot_.Refusals() == refusals;
  if (outage_ && captureFailed) {
    outage_->TryFailed(CaptureOutage::Clock::now());  // still no sound: a longer pause
    if (retry) return;                                // a try of our own ends without a word
  } else {
    outage_.reset();
  }
  streamErrors_.Ended(ended);
  platform::Log("WiFi: stream ended; re-armed");
  if (captureFailed && !outage_ && target.IsIPv4()) StartOutage(target, phone);
  if (!ended.ok() && ended.error().Is(platform::ErrorKind::PeerGone) && !ctx_.Done()) {
    claim_.Keep(target.IPv4HostOrder(), FirstClaim::Clock::now());
    platform::Log("keeping the stream for {} for {} s", target.IP(),
                  std::chrono::duration_cast<std::chrono::seconds>(FirstClaim::Window).count());
  }
}

void WiFiLoop::StartOutage(const platform::Address& target, const std::string& phone) {
  // The sound server may be restarting: the phone keeps its claim meanwhile.
  outage_.emplace(target, CaptureOutage::Clock::now());
  claim_.Keep(target.IPv4HostOrder(), FirstClaim::Clock::now());
  platform::Log("WiFi: trying the capture again (every {} to {}); the phone at {} keeps the stream",
                platform::FormatDuration(CaptureOutage::FirstPause),
                platform::FormatDuration(CaptureOutage::LastPause), phone);
}

}  // namespace

platform::Status runWiFiLoop(const platform::Context& ctx, const ServeConfig& cfg, const gain::Control& vol,
                             StreamSlot& slot) {
  return WiFiLoop(ctx, cfg, vol, slot).Run();
}

}  // namespace sender
