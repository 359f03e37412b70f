// The built-in backend: one fixed answer message, multicast at start, on every
// tick and whenever a query mentions the service.

#include <chrono>
#include <vector>

#include "advertise/local_ipv4.h"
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
  auto ip = localIPv4();
  if (!ip.ok()) return platform::Error::Wrap("builtin responder", ip.error());

  // Built once: a later change of the desktop's address is not followed.
  const std::vector<uint8_t> msg = buildResponse(ip.value(), hostName(instance_));

  auto sock = platform::UdpSocket::ListenMulticast(proto::MdnsGroup, proto::MdnsPort);
  if (!sock.ok()) return platform::Error::Wrap("builtin listen mdns", sock.error());
  const platform::Address group = platform::Address::IPv4(proto::MdnsGroup, proto::MdnsPort);

  platform::Ticker ticker(announceEvery);
  // A failed send is retried by the next announcement.
  (void)sock->SendTo(msg, group);

  std::vector<uint8_t> buf(recvBufferSize);
  for (;;) {
    if (ctx.done()) return ctx.err();
    if (ticker.Pending()) (void)sock->SendTo(msg, group);
    auto n = sock->RecvFrom(ctx, buf, nullptr, readDeadline);
    if (!n.ok()) continue;
    if (isServiceQuery(std::span<const uint8_t>(buf.data(), n.value()))) (void)sock->SendTo(msg, group);
  }
}

}  // namespace advertise
