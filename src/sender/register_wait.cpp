#include "sender/register_wait.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "advertise/local_source.h"
#include "platform/failing_reads.h"
#include "platform/log.h"
#include "platform/log_limit.h"
#include "platform/presence_probe.h"
#include "proto/mdns.h"
#include "proto/register.h"
#include "sender/register_candidates.h"

namespace sender {
namespace {

using Clock = std::chrono::steady_clock;

// A register waiting for its source to show presence.
struct Waiting {
  platform::PresenceProbe probe;
  Clock::time_point probed;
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

}  // namespace

bool PhoneMayListenOn(uint16_t port, uint16_t controlPort) {
  return port >= 1024 && port != proto::MdnsPort && port != controlPort;
}

platform::Result<platform::Address> advertiseAndWait(const platform::Context& ctx, const std::string& name,
                                                     uint16_t controlPort, Advertising& ads, FirstClaim& claim,
                                                     RegisterNotes& notes, std::optional<uint32_t> previousPhone,
                                                     std::optional<FirstClaim::Clock::time_point> until) {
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
  ads.Start(name, port);

  advertise::OnLinkPeers peers;
  RegisterCandidates<Waiting> waiting;
  if (previousPhone) waiting.Prefer(*previousPhone);
  std::array<uint8_t, 2048> buf;
  platform::FailingReads failing;
  std::array<pollfd, 1 + RegisterCandidates<Waiting>::MaxCandidates * platform::PresenceProbe::MaxPollFds> fds;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto now = Clock::now();
    if (auto held = claim.Due(now)) return *held;
    if (until && now >= *until) return platform::Error("no phone before the deadline", platform::ErrorKind::Timeout);

    // Who has shown presence, the previous phone first.
    auto& entries = waiting.Entries();
    for (size_t i = 0; i < entries.size();) {
      platform::PresenceProbe::News news = entries[i].check.probe.Take();
      if (!news.answered && !news.neighbour.reachable) {
        if (news.neighbour.linkAddress) entries[i].checking = news.neighbour.checking;
        ++i;
        continue;
      }
      const platform::Address phone = entries[i].phone;
      waiting.Remove(i);
      if (claim.Offer(phone, now)) return phone;
    }
    waiting.Expire(now, [&](const platform::Address& phone) { SayAbsent(notes, phone); });

    platform::Duration wait = std::chrono::seconds(1);
    auto sooner = [&](Clock::duration d) { wait = std::min(wait, std::chrono::duration_cast<platform::Duration>(d)); };
    if (auto left = claim.Left(now)) sooner(*left);
    if (until) sooner(*until - now);
    if (auto left = waiting.NextExpiry(now)) sooner(*left);
    size_t n = 0;
    fds[n++] = pollfd{sock.Descriptor(), POLLIN, 0};
    for (auto& e : waiting.Entries()) {
      if (now - e.check.probed >= platform::Duration(std::chrono::seconds(1))) {
        e.check.probe.Send();
        e.check.probed = now;
      }
      sooner(e.check.probed + std::chrono::seconds(1) - now);
      // Awake to drop an unanswered SYN before the kernel repeats it.
      const auto drop = e.check.probed + platform::PresenceProbe::AnswerWithin;
      if (now < drop) sooner(drop - now);
      n += e.check.probe.PollFds(std::span(fds).subspan(n));
    }
    const platform::WaitResult woke = platform::WaitAny(ctx, std::span(fds.data(), n), wait);
    if (woke == platform::WaitResult::Canceled) return ctx.Err();
    if (woke == platform::WaitResult::Error) return platform::SysError("wait for a register", errno);
    if (!(fds[0].revents & POLLIN)) continue;

    now = Clock::now();
    // A bounded batch, so probes are read between bursts.
    for (int batch = 0; batch < 32; ++batch) {
      platform::Address from;
      unsigned arrivedOn = 0;
      auto got = sock.RecvNow(buf, &from, &arrivedOn);
      if (!got.ok()) {
        // A socket that keeps failing pauses the wait rather than spinning it.
        if (failing.Failed(ctx)) return platform::Error::Wrap("read control port", got.error());
        break;
      }
      if (!got.value()) break;
      failing.Succeeded();
      std::span<const uint8_t> pkt(buf.data(), *got.value());
      if (!proto::IsRegister(pkt)) continue;
      auto asked = proto::DecodeRegister(pkt);
      // Port 0 is no port a phone can listen on: as malformed as a short datagram.
      if (!asked.ok() || asked.value() == 0) continue;
      if (!PhoneMayListenOn(asked.value(), port)) {
        // One line a minute for each kind of port, however many are named.
        const uint16_t named = asked.value();
        if (notes.Allow(named < 1024 ? "privileged port" : named == proto::MdnsPort ? "mdns port" : "control port")) {
          platform::Log("ignoring register from {} naming port {}: a phone app cannot listen there", from.IP(),
                        asked.value());
        }
        continue;
      }
      if (!peers.Accepts(from, arrivedOn, now)) {
        if (notes.Allow("foreign")) platform::Log("ignoring register from {}: not a local address", from.ToString());
        continue;
      }
      const platform::Address phone = platform::Address::IPv4(from.IPv4HostOrder(), asked.value());
      waiting.Offer(
          phone, now,
          [&] {
            Waiting w{platform::PresenceProbe::Open(phone.IPv4HostOrder()), now};
            w.probe.Send();
            return w;
          },
          [&](const platform::Address& pushed) { SayPushedOut(notes, pushed); });
    }
  }
}

}  // namespace sender
