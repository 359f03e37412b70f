#include "sender/wifi/wifi_loop.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/text/format.h"
#include "platform/core/log.h"
#include "platform/core/log_limit.h"
#include "platform/net/address.h"
#include "sender/broadcast.h"
#include "sender/wifi/presence.h"
#include "sender/wifi/register_wait.h"
#include "sender/stream.h"
#include "sender/stream_report.h"
#include "sender/wifi/phone_tenure.h"

namespace sender {
namespace {

// The WiFi loop: it waits, asks the tenure, streams and reports back. With one
// place it streams on its own thread and the control port is closed meanwhile;
// with more, the phones join the broadcast and the wait goes on beside them.
class WiFiLoop final : Admission {
 public:
  WiFiLoop(const platform::Context& ctx, const ServeConfig& cfg, const gain::Control& vol, StreamSlot& slot,
           Broadcast* many)
      : ctx_(ctx),
        cfg_(cfg),
        vol_(vol),
        slot_(slot),
        many_(many),
        ads_(ctx),
        tenure_(size_t(cfg.phones)) {}

  platform::Status Run();

 private:
  void Serve(const platform::Address& target);
  platform::Status StreamTo(const platform::Address& target, const std::string& phone);
  PhoneTenure::End EndOf(const platform::Status& ended) const;
  // With several places: the phone joins the broadcast; its end comes back through ends_.
  void Join(const platform::Address& target, StreamSlot::Lease lease);
  void AfterJoined(const platform::Address& target, const platform::Status& ended, Clock::time_point now);

  // What the register wait asks.
  bool Admit(const platform::Address& phone, Clock::time_point now) override {
    const PhoneTenure::Answer answer = tenure_.Registered(phone, now);
    if (!many_) return answer == PhoneTenure::Answer::Stream;
    if (answer == PhoneTenure::Answer::Stream) Serve(phone);
    if (answer == PhoneTenure::Answer::Full) SayFull(phone, now);
    return false;
  }
  void SayFull(const platform::Address& phone, Clock::time_point now) {
    if (!fullNotes_.Allow(phone.IP(), now)) return;
    platform::Log("WiFi: {} asked to listen, but {} phones already do (-phones {})", phone.IP(), cfg_.phones,
                  cfg_.phones);
  }
  std::optional<platform::Address> Due(Clock::time_point now) override {
    auto due = tenure_.Due(now);
    if (!many_ || !due) return due;
    Serve(*due);
    return std::nullopt;
  }
  int WakeFd() const override { return many_ ? ends_->Descriptor() : -1; }
  void Woken(Clock::time_point now) override;
  std::optional<Clock::time_point> WakeAt() const override { return tenure_.WakeAt(); }
  std::optional<uint32_t> Preferred() const override { return tenure_.Preferred(); }
  bool Bridging() const override { return bridging_; }

  const platform::Context& ctx_;
  const ServeConfig& cfg_;
  const gain::Control& vol_;
  StreamSlot& slot_;
  Broadcast* const many_;  // with several places; else null
  // Kept across a registration turned away; stopped while a phone streams, as the
  // control port is closed then.
  Advertising ads_;
  PhoneTenure tenure_;
  bool bridging_ = false;  // between two tries of a capture outage
  // What the loop says again and again, each said within its limits.
  RegisterNotes notes_;
  StreamErrorReport streamErrors_{"WiFi"};
  platform::LogLimiter watchNotes_{std::chrono::hours(1)};
  platform::LogLimiter fullNotes_{std::chrono::minutes(1)};
  std::shared_ptr<EndsTold<platform::Address>> ends_ = std::make_shared<EndsTold<platform::Address>>();
  std::map<uint32_t, StreamSlot::Lease> leases_;  // of the phones in the broadcast, by IPv4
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
    } else if (many_) {
      // A USB device holds the last free place.
      SayFull(target, Clock::now());
    } else {
      platform::Log("WiFi: phone registered at {} but USB is active; ignoring", phone);
    }
    return;
  }
  if (many_) {
    Join(target, std::move(*lease));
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

void WiFiLoop::Join(const platform::Address& target, StreamSlot::Lease lease) {
  const std::string phone = target.ToString();
  UdpOptions opts{.endWhenUnreachable = true, .recapture = nullptr, .notes = &watchNotes_, .firstSent = nullptr};
  auto out = UdpTo(target, opts);
  if (!out.ok()) {
    AfterJoined(target, out.error(), Clock::now());
    return;
  }
  platform::Log("WiFi: phone registered at {} — streaming (UDP)", phone);
  tenure_.Streaming(target, Clock::now());
  leases_.emplace(target.IPv4HostOrder(), std::move(lease));
  many_->Join(std::move(out.value()), phone, ends_->For(target));
}

void WiFiLoop::Woken(Clock::time_point now) {
  for (auto& [target, status] : ends_->Take()) {
    leases_.erase(target.IPv4HostOrder());
    AfterJoined(target, status, now);
  }
}

// The broadcast keeps its phones through a capture outage itself: an end here is
// the phone's own, or a capture that never gave sound.
void WiFiLoop::AfterJoined(const platform::Address& target, const platform::Status& ended, Clock::time_point now) {
  const PhoneTenure::After after = tenure_.Ended(target, EndOf(ended), false, now);
  if (ctx_.Done()) return;
  streamErrors_.Ended(ended, target.ToString());
  platform::Log("WiFi: stream to {} ended", target.ToString());
  if (after.claimKept) {
    platform::Log("keeping the stream for {} for {} s", target.IP(),
                  std::chrono::duration_cast<std::chrono::seconds>(PhoneTenure::ClaimWindow).count());
  }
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
                             StreamSlot& slot, Broadcast* many) {
  return WiFiLoop(ctx, cfg, vol, slot, many).Run();
}

}  // namespace sender
