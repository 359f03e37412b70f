#include "sender/wifi/wifi_loop.h"

#include <chrono>
#include <optional>
#include <string>

#include "platform/text/format.h"
#include "platform/core/log.h"
#include "platform/core/log_limit.h"
#include "platform/net/address.h"
#include "sender/wifi/presence.h"
#include "sender/wifi/register_wait.h"
#include "sender/stream.h"
#include "sender/stream_report.h"
#include "sender/wifi/phone_tenure.h"

namespace sender {
namespace {

// The WiFi loop: it waits, asks the tenure, streams and reports back.
class WiFiLoop final : Admission {
 public:
  WiFiLoop(const platform::Context& ctx, const ServeConfig& cfg, const gain::Control& vol, StreamSlot& slot)
      : ctx_(ctx), cfg_(cfg), vol_(vol), slot_(slot), ads_(ctx) {}

  platform::Status Run();

 private:
  void Serve(const platform::Address& target);
  platform::Status StreamTo(const platform::Address& target, const std::string& phone);
  PhoneTenure::End EndOf(const platform::Status& ended) const;

  // What the register wait asks.
  bool Admit(const platform::Address& phone, Clock::time_point now) override {
    return tenure_.Registered(phone, now) == PhoneTenure::Answer::Stream;
  }
  std::optional<platform::Address> Due(Clock::time_point now) override { return tenure_.Due(now); }
  std::optional<Clock::time_point> WakeAt() const override { return tenure_.WakeAt(); }
  std::optional<uint32_t> Preferred() const override { return tenure_.Preferred(); }
  bool Bridging() const override { return bridging_; }

  const platform::Context& ctx_;
  const ServeConfig& cfg_;
  const gain::Control& vol_;
  StreamSlot& slot_;
  // Kept across a registration turned away; stopped while a phone streams, as the
  // control port is closed then.
  Advertising ads_;
  PhoneTenure tenure_;
  bool bridging_ = false;  // between two tries of a capture outage
  // What the loop says again and again, each said within its limits.
  RegisterNotes notes_;
  StreamErrorReport streamErrors_{"WiFi"};
  platform::LogLimiter watchNotes_{std::chrono::hours(1)};
};

platform::Status WiFiLoop::Run() {
  while (!ctx_.Done()) {
    auto target = advertiseAndWait(ctx_, cfg_.name, cfg_.controlPort, ads_, *this, notes_);
    if (!target.ok()) {
      if (ctx_.Done()) break;
      platform::Log("WiFi: {} — WiFi path disabled", target.error().Message());
      return target.error();
    }
    Serve(target.value());
  }
  return {};
}

void WiFiLoop::Serve(const platform::Address& target) {
  const std::string phone = target.ToString();
  const bool isTry = tenure_.IsTry(target);
  // A try goes only to a phone that is still there.
  if (isTry && !PhoneStillThere(ctx_, target)) {
    platform::Log("WiFi: the phone at {} left meanwhile; letting it go", phone);
    tenure_.Absent(target);
    bridging_ = false;
    return;
  }
  auto lease = slot_.tryAcquire();
  if (!lease) {
    if (tenure_.TurnedAway(target)) {
      platform::Log("WiFi: USB is active; letting the phone at {} go", phone);
      bridging_ = false;
    } else {
      platform::Log("WiFi: phone registered at {} but USB is active; ignoring", phone);
    }
    return;
  }
  const uint64_t refusals = slot_.Refusals();
  if (!isTry) {
    platform::Log("WiFi: phone registered at {} — streaming (UDP)", phone);
    // A try of our own mostly ends at once: the advertiser goes on meanwhile.
    ads_.Stop();
    bridging_ = false;
  }
  tenure_.Streaming(target, Clock::now());
  platform::Status ended = StreamTo(target, phone);
  lease.reset();
  const PhoneTenure::After after =
      tenure_.Ended(target, EndOf(ended), slot_.Refusals() != refusals, Clock::now());
  bridging_ = after.quiet || after.outageBegan;
  if (after.quiet) return;
  streamErrors_.Ended(ended);
  platform::Log("WiFi: stream ended; re-armed");
  if (after.outageBegan) {
    platform::Log("WiFi: trying the capture again (every {} to {}); the phone at {} keeps the stream",
                  platform::FormatDuration(PhoneTenure::FirstTryPause),
                  platform::FormatDuration(PhoneTenure::LastTryPause), phone);
  }
  if (after.claimKept) {
    platform::Log("keeping the stream for {} for {} s", target.IP(),
                  std::chrono::duration_cast<std::chrono::seconds>(PhoneTenure::ClaimWindow).count());
  }
}

platform::Status WiFiLoop::StreamTo(const platform::Address& target, const std::string& phone) {
  UdpOptions opts{.endWhenUnreachable = true, .recapture = cfg_.capture.get(), .notes = &watchNotes_, .firstSent = [&] {
                    if (!tenure_.Sounded(target)) return;
                    ads_.Stop();
                    bridging_ = false;
                    platform::Log("WiFi: sound is back; streaming to {} again", phone);
                  }};
  // A phone that closed its app refuses the datagrams, one that left the network
  // stops answering its presence probes (or resolving): the stream ends and the
  // path is advertised again, so it (or another phone) can come.
  auto device = cfg_.DeviceNow(ctx_);
  if (!device.ok()) return device.error();  // no source now: a capture that cannot start
  return stream(ctx_, target, device.value(), cfg_.framesPer, vol_, opts);
}

PhoneTenure::End WiFiLoop::EndOf(const platform::Status& ended) const {
  if (ended.ok()) return PhoneTenure::End::Clean;
  if (ctx_.Done()) return PhoneTenure::End::Canceled;
  const platform::Error& err = ended.error();
  if (err.Is(platform::ErrorKind::Capture)) return PhoneTenure::End::CaptureFailed;
  if (err.Is(platform::ErrorKind::PeerGone)) return PhoneTenure::End::Unreachable;
  if (err.Is(platform::ErrorKind::Refused)) return PhoneTenure::End::Refused;
  return PhoneTenure::End::Other;
}

}  // namespace

platform::Status runWiFiLoop(const platform::Context& ctx, const ServeConfig& cfg, const gain::Control& vol,
                             StreamSlot& slot) {
  return WiFiLoop(ctx, cfg, vol, slot).Run();
}

}  // namespace sender
