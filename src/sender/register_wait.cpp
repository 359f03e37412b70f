#include "sender/register_wait.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "advertise/local_source.h"
#include "platform/log.h"
#include "platform/log_limit.h"
#include "proto/register.h"

namespace sender {
namespace {

// Registrations from foreign addresses are logged at most once a minute, process-wide,
// so a flood of forged datagrams cannot flood the log either.
bool ForeignLogDue() {
  static platform::LogLimiter limiter(std::chrono::minutes(1));
  return limiter.Allow("foreign register");
}

}  // namespace

platform::Result<platform::Address> advertiseAndWait(const platform::Context& ctx, const std::string& name,
                                                     uint16_t controlPort, Advertising& ads, FirstClaim& claim,
                                                     std::optional<FirstClaim::Clock::time_point> until) {
  auto bound = platform::UdpSocket::Listen(controlPort);
  if (!bound.ok()) return platform::Error::Wrap(fmt::format("bind control port {}", controlPort), bound.error());
  platform::UdpSocket sock = std::move(bound.value());

  // With -port 0 the system picks the port; phones must be told the one it picked.
  uint16_t port = controlPort;
  if (port == 0) {
    auto local = sock.LocalAddress();
    if (!local.ok()) return platform::Error::Wrap("control port", local.error());
    port = local->Port();
  }
  ads.Start(name, port);

  advertise::LocalPeers peers;
  std::array<uint8_t, 2048> buf;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    const auto now = FirstClaim::Clock::now();
    if (auto held = claim.Due(now)) return *held;
    platform::Duration wait = std::chrono::seconds(1);
    if (auto left = claim.Left(now)) wait = std::min(wait, std::chrono::duration_cast<platform::Duration>(*left));
    if (until) {
      if (now >= *until) return platform::Error("no phone before the deadline", platform::ErrorKind::Timeout);
      wait = std::min(wait, std::chrono::duration_cast<platform::Duration>(*until - now));
    }
    platform::Address from;
    auto got = sock.RecvFrom(ctx, buf, &from, wait);
    if (!got.ok()) continue;
    std::span<const uint8_t> pkt(buf.data(), got.value());
    if (!proto::IsRegister(pkt)) continue;
    auto port = proto::DecodeRegister(pkt);
    // Port 0 is no port a phone can listen on: as malformed as a short datagram.
    if (!port.ok() || port.value() == 0) continue;
    if (!peers.Accepts(from)) {
      if (ForeignLogDue()) platform::Log("ignoring register from {}: not a local address", from.ToString());
      continue;
    }
    const platform::Address phone = platform::Address::IPv4(from.IPv4HostOrder(), port.value());
    if (claim.Offer(phone, FirstClaim::Clock::now())) return phone;
  }
}

}  // namespace sender
