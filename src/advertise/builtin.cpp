// The built-in backend: one fixed answer message, multicast at start, on every tick
// and when a query from the local network mentions the service; never more than once
// a second.

#include <algorithm>
#include <chrono>
#include <vector>

#include "advertise/local_ipv4.h"
#include "advertise/local_source.h"
#include "advertise/pacer.h"
#include "advertise/responder.h"
#include "platform/net.h"
#include "platform/ticker.h"

namespace advertise {

namespace {

constexpr std::chrono::seconds announceEvery{2};
constexpr std::chrono::milliseconds readDeadline{500};
constexpr size_t recvBufferSize = 9000;

}  // namespace

platform::Status Responder::runBuiltin(const platform::Context& ctx) const {
  using Clock = AnswerPacer::Clock;
  auto ip = localIPv4();
  if (!ip.ok()) return platform::Error::Wrap("builtin responder", ip.error());

  // Built once: a later change of the desktop's address is not followed.
  const std::vector<uint8_t> msg = buildResponse(ip.value(), hostName(instance_));

  auto sock = platform::UdpSocket::ListenMulticast(proto::MdnsGroup, proto::MdnsPort);
  if (!sock.ok()) return platform::Error::Wrap("builtin listen mdns", sock.error());
  const platform::Address group = platform::Address::IPv4(proto::MdnsGroup, proto::MdnsPort);

  platform::Ticker ticker(announceEvery);
  AnswerPacer pacer;
  // A failed send is retried by the next announcement.
  auto send = [&](Clock::time_point now) {
    (void)sock->SendTo(msg, group);
    pacer.Sent(now);
  };
  send(Clock::now());

  LocalPeers peers;
  std::vector<uint8_t> buf(recvBufferSize);
  platform::Address from;
  for (;;) {
    if (ctx.done()) return ctx.err();
    if (ticker.Pending()) pacer.Want();
    const Clock::time_point now = Clock::now();
    if (pacer.Due(now)) send(now);
    auto n = sock->RecvFrom(ctx, buf, &from, pacer.Wait(now, readDeadline));
    if (!n.ok()) continue;
    // A send already on its way answers this datagram too.
    if (pacer.wanted()) continue;
    if (!isServiceQuery(std::span<const uint8_t>(buf.data(), n.value()))) continue;
    // Only the local network may ask: anyone else could use us to flood the link.
    if (!peers.Accepts(from)) continue;
    pacer.Want();
  }
}

}  // namespace advertise
