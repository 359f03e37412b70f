/*
 * Passes datagrams from a bound socket to the session until a limit, a stop request or a read
 * error ends the run. When given a sender to register with, it also sends that sender the socket's
 * own port each second until a valid packet has been counted, and drops datagrams from other
 * hosts. One loop does both jobs, so each wait is cut short to whichever comes first, the
 * session's deadline or the next register.
 */
#include "udp_receive.h"

#include <array>
#include <cstdint>

#include "platform/core/log.h"
#include "platform/core/log_limit.h"
#include "platform/net/send_errors.h"
#include "platform/net/address.h"
#include "platform/net/udp.h"
#include "proto/register.h"

namespace receiver {
namespace {

using Clock = Session::Clock;
constexpr auto RegisterEvery = std::chrono::seconds(1);

// The sender streams from another port than its control port, but from the same host.
bool SameHost(const platform::Address& a, const platform::Address& b) {
  // Ports are left out of both comparisons; two IPv4 addresses are compared as plain numbers.
  if (a.IsIPv4() && b.IsIPv4()) return a.IPv4HostOrder() == b.IPv4HostOrder();
  return a.IP() == b.IP();
}
}  // namespace

platform::Result<EndReason> ReceiveUdp(Session& session, platform::UdpSocket& sock,
                                       const std::optional<platform::Address>& registerTo) {
  std::array<uint8_t, proto::RegisterSize> reg{};
  uint16_t audioPort = 0;
  std::optional<Clock::time_point> nextRegister;
  if (registerTo) {
    auto local = sock.LocalAddress();
    if (!local.ok()) return platform::Error::Wrap("register", local.error());
    // The port is read back from the socket, so the register names the one the socket really has.
    audioPort = local->Port();
    reg = proto::EncodeRegister(audioPort);
    // Being due at once, the first register goes out on the first pass through the loop.
    nextRegister = Clock::now();
    // Without it a register to a closed port vanishes without a word.
    if (auto st = platform::WatchSendErrors(sock.Descriptor()); !st.ok()) session.Log("register: {} (errors will not show)", st.error().Message());
  }

  // Larger than any UDP datagram, so none is ever cut.
  std::array<uint8_t, 65536> buf;
  platform::Address from;
  for (;;) {
    const auto now = Clock::now();
    if (auto end = session.Reached(now)) return *end;
    session.Tick(now);
    if (session.Ctx().Done()) return EndReason::Signal;

    // Only packets with a valid header are counted, so a stray malformed datagram does not stop
    // the registering.
    if (nextRegister && session.Statistics().Packets() > 0) nextRegister.reset();
    if (nextRegister && now >= *nextRegister) {
      if (auto st = sock.SendTo(reg, *registerTo); !st.ok()) {
        session.Log("register: {}", st.error().Message());
      } else {
        session.Log("register sent to {} (audio port {})", registerTo->ToString(), audioPort);
      }
      // The next time is set after a failed send too, so failures are retried once a second
      // instead of in a tight loop.
      nextRegister = now + RegisterEvery;
    }

    platform::Duration wait = session.Wait(now);
    if (nextRegister) {
      const auto untilRegister = std::chrono::duration_cast<platform::Duration>(*nextRegister - now);
      // A negative wait stands for no deadline and must be replaced, as it would otherwise compare
      // as the shorter one. With 5 s left in the session and a register due in 0.4 s, the read
      // waits 0.4 s.
      if (wait.count() < 0 || untilRegister < wait) wait = untilRegister;
    }
    auto n = sock.RecvFrom(session.Ctx(), buf, &from, wait);
    if (!n.ok()) {
      if (session.Ctx().Done()) return EndReason::Signal;
      // A timeout is the normal way back to the top, where limits are checked and a due register
      // is sent.
      if (n.error().Is(platform::ErrorKind::Timeout)) continue;
      // The ICMP answer to a register shows as the error of the next read.
      if (auto sent = registerTo ? platform::TakeSendError(sock.Descriptor()) : std::nullopt) {
        const auto err = platform::SysError(fmt::format("register: {}", sent->to.ToString()), sent->errnum);
        if (err.Is(platform::ErrorKind::Refused)) {
          session.Log("{} (no sender listens on that port, or it is streaming to another phone; asking again every "
                      "second)",
                      err.Message());
        } else {
          session.Log("{} (asking again every second)", err.Message());
        }
        // The socket is still usable after such an error, and nextRegister is unchanged, so the
        // next attempt keeps its time.
        continue;
      }
      return platform::Error::Wrap("receive", n.error());
    }
    // Registered with a sender: what others send is not its stream.
    if (registerTo && !SameHost(from, *registerTo)) {
      // Static, so the limiter remembers earlier senders from one datagram to the next.
      static platform::LogLimiter foreign(std::chrono::minutes(1));
      if (foreign.Allow(from.IP())) {
        session.Log("ignoring datagrams from {}: registered with {}", from.ToString(), registerTo->IP());
      }
      continue;
    }
    // This has to come before Take, while the count can still be 0 for the first packet.
    if (session.Statistics().Packets() == 0 && n.value() >= proto::HeaderSize) {
      session.Log("first datagram from {}: {} bytes", from.ToString(), n.value());
    }
    session.Take(std::span<const uint8_t>(buf.data(), n.value()), Clock::now());
  }
}

}  // namespace receiver
