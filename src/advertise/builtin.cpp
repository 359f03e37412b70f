#include "advertise/builtin.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "advertise/host_name.h"
#include "advertise/local_ipv4.h"
#include "advertise/local_source.h"
#include "advertise/pacer.h"
#include "platform/net.h"
#include "platform/ticker.h"

namespace advertise {

namespace {

constexpr std::chrono::seconds AnnounceEvery{2};
constexpr std::chrono::milliseconds ReadDeadline{500};
constexpr size_t RecvBufferSize = 9000;

}  // namespace

std::vector<uint8_t> BuiltinPublisher::buildResponse(const proto::IPv4& ip, std::string_view host) const {
  return proto::BuildResponse(instance_, port_, ip, host);
}

Outcome BuiltinPublisher::Run(const platform::Context& ctx) const {
  using Clock = AnswerPacer::Clock;
  auto ip = localIPv4();
  if (!ip.ok()) return Outcome{platform::Error::Wrap("builtin responder", ip.error())};

  // Built once: a later change of the desktop's address is not followed.
  const std::vector<uint8_t> msg = buildResponse(ip.value(), HostName(instance_));

  auto sock = platform::UdpSocket::ListenMulticast(proto::MdnsGroup, proto::MdnsPort);
  if (!sock.ok()) return Outcome{platform::Error::Wrap("builtin listen mdns", sock.error())};
  const platform::Address group = platform::Address::IPv4(proto::MdnsGroup, proto::MdnsPort);

  platform::Ticker ticker(AnnounceEvery);
  AnswerPacer pacer;
  // A failed send is retried by the next announcement.
  auto announce = [&](Clock::time_point now) {
    (void)sock->SendTo(msg, group);
    pacer.Sent(now);
  };
  announce(Clock::now());

  LocalPeers peers;
  std::vector<uint8_t> buf(RecvBufferSize);
  platform::Address from;
  for (;;) {
    if (ctx.Done()) return Outcome{ctx.Err()};
    if (ticker.Pending()) pacer.Want();
    const Clock::time_point now = Clock::now();
    if (pacer.Due(now)) announce(now);
    auto n = sock->RecvFrom(ctx, buf, &from, pacer.Wait(now, ReadDeadline));
    if (!n.ok()) continue;
    // A send already on its way answers this datagram too.
    if (pacer.Wanted()) continue;
    if (!proto::IsServiceQuery(std::span<const uint8_t>(buf.data(), n.value()))) continue;
    // Only the local network may ask: anyone else could use us to flood the link.
    if (!peers.Accepts(from)) continue;
    pacer.Want();
  }
}

}  // namespace advertise
