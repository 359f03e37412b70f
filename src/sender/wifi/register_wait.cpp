#include "sender/wifi/register_wait.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "advertise/local_source.h"
#include "platform/core/failing_reads.h"
#include "platform/core/log.h"
#include "platform/core/log_limit.h"
#include "platform/net/presence_probe.h"
#include "platform/net/address.h"
#include "platform/net/udp.h"
#include "proto/mdns.h"
#include "proto/register.h"
#include "sender/wifi/register_candidates.h"

namespace sender {
namespace {

using Clock = std::chrono::steady_clock;

// A register waiting for its source to show presence.
struct Waiting {
  platform::PresenceProbe probe;
  Clock::time_point probed;
  bool toldWaiting = false;  // its longer wait was said
};

// One line a minute for all such addresses, whether their time ran out or a flood
// of newer ones pushed them out.
void SayAbsent(RegisterNotes& notes, const platform::Address& phone) {
  if (notes.Allow("absent")) {
    platform::Log("ignoring register from {}: no answer from that address within {} s (is the phone on this network?)",
                  phone.IP(),
                  std::chrono::duration_cast<std::chrono::seconds>(RegisterCandidates<Waiting>::PresenceWithin).count());
  }
}

void SayPushedOut(RegisterNotes& notes, const platform::Address& phone) {
  if (notes.Allow("absent")) {
    platform::Log("ignoring register from {}: no answer from that address before newer registers needed its place "
                  "(is the phone on this network?)",
                  phone.IP());
  }
}

// The wait for a register on a bound control port: the registers waiting to show
// presence, and what they are read with.
class RegisterWait {
 public:
  RegisterWait(const platform::Context& ctx, Admission& admission, RegisterNotes& notes, platform::UdpSocket& sock,
               uint16_t port)
      : ctx_(ctx), admission_(admission), notes_(notes), sock_(sock), port_(port) {
    if (auto previous = admission.Preferred()) waiting_.Prefer(*previous);
  }

  platform::Result<platform::Address> Run();

 private:
  std::optional<platform::Address> TakePresent(Clock::time_point now);
  void SayLongerWait(RegisterCandidates<Waiting>::Entry& e, Clock::time_point now);
  platform::WaitResult ProbeAndWait(Clock::time_point now);
  platform::Status ReadRegisters(Clock::time_point now);
  void Consider(std::span<const uint8_t> pkt, const platform::Address& from, unsigned arrivedOn,
                Clock::time_point now);

  const platform::Context& ctx_;
  Admission& admission_;
  RegisterNotes& notes_;
  platform::UdpSocket& sock_;
  const uint16_t port_;
  advertise::OnLinkPeers peers_;
  RegisterCandidates<Waiting> waiting_;
  std::array<uint8_t, 2048> buf_;
  platform::FailingReads failing_;
  // The control port, the admission's wakeup, the probes.
  std::array<pollfd, 2 + RegisterCandidates<Waiting>::MaxCandidates * platform::PresenceProbe::MaxPollFds> fds_;
  size_t wakeAt_ = 0;  // where the admission's wakeup is in fds_; 0: not polled
};

platform::Result<platform::Address> RegisterWait::Run() {
  for (;;) {
    if (ctx_.Done()) return ctx_.Err();
    auto now = Clock::now();
    if (auto due = admission_.Due(now)) return *due;

    // Who has shown presence, the previous phone first.
    if (auto phone = TakePresent(now)) return *phone;
    waiting_.Expire(now, [&](const platform::Address& phone) { SayAbsent(notes_, phone); });

    const platform::WaitResult woke = ProbeAndWait(now);
    if (woke == platform::WaitResult::Canceled) return ctx_.Err();
    if (woke == platform::WaitResult::Error) return platform::SysError("wait for a register", errno);
    if (wakeAt_ > 0 && (fds_[wakeAt_].revents & POLLIN)) admission_.Woken(Clock::now());
    if (!(fds_[0].revents & POLLIN)) continue;

    now = Clock::now();
    if (auto st = ReadRegisters(now); !st.ok()) return st.error();
  }
}

// The first waiting register whose source answered and that the admission lets through.
std::optional<platform::Address> RegisterWait::TakePresent(Clock::time_point now) {
  auto& entries = waiting_.Entries();
  for (size_t i = 0; i < entries.size();) {
    platform::PresenceProbe::News news = entries[i].check.probe.Take();
    if (!news.answered && !news.neighbour.reachable) {
      if (news.neighbour.linkAddress) entries[i].checking = news.neighbour.checking;
      SayLongerWait(entries[i], now);
      ++i;
      continue;
    }
    const platform::Address phone = entries[i].phone;
    waiting_.Remove(i);
    if (admission_.Admit(phone, now)) return phone;
  }
  return std::nullopt;
}

// A phone whose address the kernel is still checking (its firewall drops the
// probes, say) may take several seconds: the user hears why the sound is late.
void RegisterWait::SayLongerWait(RegisterCandidates<Waiting>::Entry& e, Clock::time_point now) {
  if (!e.checking || e.check.toldWaiting || now - e.since < std::chrono::seconds(1)) return;
  e.check.toldWaiting = true;
  if (notes_.Allow("waiting " + e.phone.IP())) {
    platform::Log("WiFi: waiting for {} to answer (up to {} s)", e.phone.IP(),
                  std::chrono::duration_cast<std::chrono::seconds>(RegisterCandidates<Waiting>::CheckedWithin).count());
  }
}

// Sends the probes that are due and waits for a datagram, a probe's news or the
// next deadline.
platform::WaitResult RegisterWait::ProbeAndWait(Clock::time_point now) {
  platform::Duration wait = std::chrono::seconds(1);
  auto sooner = [&](Clock::duration d) { wait = std::min(wait, std::chrono::duration_cast<platform::Duration>(d)); };
  if (auto at = admission_.WakeAt()) sooner(std::max(Clock::duration::zero(), *at - now));
  if (auto left = waiting_.NextExpiry(now)) sooner(*left);
  size_t n = 0;
  fds_[n++] = pollfd{sock_.Descriptor(), POLLIN, 0};
  wakeAt_ = 0;
  if (const int fd = admission_.WakeFd(); fd >= 0) {
    wakeAt_ = n;
    fds_[n++] = pollfd{fd, POLLIN, 0};
  }
  for (auto& e : waiting_.Entries()) {
    if (now - e.check.probed >= ProbeEvery) {
      e.check.probe.Send();
      e.check.probed = now;
    }
    sooner(e.check.probed + ProbeEvery - now);
    // Awake to drop an unanswered SYN before the kernel repeats it.
    const auto drop = e.check.probed + platform::PresenceProbe::AnswerWithin;
    if (now < drop) sooner(drop - now);
    n += e.check.probe.PollFds(std::span(fds_).subspan(n));
  }
  return platform::WaitAny(ctx_, std::span(fds_.data(), n), wait);
}

platform::Status RegisterWait::ReadRegisters(Clock::time_point now) {
  // A bounded batch, so probes are read between bursts.
  for (int batch = 0; batch < 32; ++batch) {
    platform::Address from;
    unsigned arrivedOn = 0;
    auto got = sock_.RecvNow(buf_, &from, &arrivedOn);
    if (!got.ok()) {
      // A socket that keeps failing pauses the wait rather than spinning it.
      if (failing_.Failed(ctx_)) return platform::Error::Wrap("read control port", got.error());
      break;
    }
    if (!got.value()) break;
    failing_.Succeeded();
    std::span<const uint8_t> pkt(buf_.data(), *got.value());
    Consider(pkt, from, arrivedOn, now);
  }
  return {};
}

// One datagram: a register from a neighbour naming a port a phone can listen on
// waits for its source to show presence.
void RegisterWait::Consider(std::span<const uint8_t> pkt, const platform::Address& from, unsigned arrivedOn,
                            Clock::time_point now) {
  if (!proto::IsRegister(pkt)) return;
  auto asked = proto::DecodeRegister(pkt);
  // Port 0 is no port a phone can listen on: as malformed as a short datagram.
  if (!asked.ok() || asked.value() == 0) return;
  if (!PhoneMayListenOn(asked.value(), port_)) {
    // One line a minute for each kind of port, however many are named.
    const uint16_t named = asked.value();
    if (notes_.Allow(named < 1024 ? "privileged port" : named == proto::MdnsPort ? "mdns port" : "control port")) {
      platform::Log("ignoring register from {} naming port {}: a phone app cannot listen there", from.IP(),
                    asked.value());
    }
    return;
  }
  if (!peers_.Accepts(from, arrivedOn, now)) {
    if (notes_.Allow("foreign")) platform::Log("ignoring register from {}: not a local address", from.ToString());
    return;
  }
  const platform::Address phone = platform::Address::IPv4(from.IPv4HostOrder(), asked.value());
  waiting_.Offer(
      phone, now,
      [&] {
        Waiting w{platform::PresenceProbe::Open(phone.IPv4HostOrder(), ProbePort), now};
        w.probe.Send();
        return w;
      },
      [&](const platform::Address& pushed) { SayPushedOut(notes_, pushed); });
}

}  // namespace

bool PhoneMayListenOn(uint16_t port, uint16_t controlPort) {
  return port >= 1024 && port != proto::MdnsPort && port != controlPort;
}

platform::Result<platform::Address> advertiseAndWait(const platform::Context& ctx, const std::string& name,
                                                     uint16_t controlPort, Advertising& ads, Admission& admission,
                                                     RegisterNotes& notes) {
  auto bound = platform::UdpSocket::Listen(controlPort);
  if (!bound.ok()) return platform::Error::Wrap(fmt::format("bind control port {}", controlPort), bound.error());
  platform::UdpSocket sock = std::move(bound.value());
  // The arrival interface tells a neighbour from a forged or routed source.
  if (auto st = sock.ReportArrivalInterface(); !st.ok()) return platform::Error::Wrap("control port", st.error());

  // With -port 0 the system picks the port; phones must be told the one it picked.
  uint16_t port = controlPort;
  if (port == 0) {
    auto local = sock.LocalAddress();
    if (!local.ok()) return platform::Error::Wrap("control port", local.error());
    port = local->Port();
  }
  ads.Start(name, port, /*say=*/!admission.Bridging());

  return RegisterWait(ctx, admission, notes, sock, port).Run();
}

}  // namespace sender
