#include "discover.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "platform/core/log_limit.h"
#include "platform/net/address.h"
#include "platform/net/udp.h"
#include "platform/net/interfaces.h"

namespace receiver {
namespace {

using Clock = Session::Clock;
constexpr auto AskEvery = std::chrono::seconds(1);
// mDNS messages are sent with the largest hop limit (RFC 6762, 11).
constexpr int MdnsTtl = 255;

// An ignored answer is worth a line, but a flood of them is not worth a flood.
constexpr auto IgnoredEvery = std::chrono::seconds(10);

// The networks answers may come from, read again at every query so that a link
// that comes up meanwhile counts.
OnLink ReadLinks(Session& session, bool* warned) {
  auto ifs = platform::Interfaces();
  if (ifs.ok()) return OnLink::Of(ifs.value());
  if (!*warned) {
    session.Log("mdns: {} (taking answers from link-local addresses only)", ifs.error().Message());
    *warned = true;
  }
  return OnLink();
}

// Why an answer from from is not taken, or empty when it may be. Responders answer
// from the mDNS port, also when they answer a query directly.
const char* Untrusted(const platform::Address& from, const OnLink& link) {
  if (!from.IsIPv4()) return "not IPv4";
  if (from.Port() != proto::MdnsPort) return "not from port 5353";
  if (!link.Contains(from.IPv4HostOrder())) return "not on a connected network";
  return nullptr;
}

bool IsAnswer(std::span<const uint8_t> msg) { return msg.size() >= proto::DnsHeaderSize && (msg[2] & 0x80) != 0; }

platform::Result<platform::UdpSocket> Open(Session& session, uint32_t iface) {
  auto shared = platform::UdpSocket::ListenMulticast(proto::MdnsGroup, proto::MdnsPort, {iface, true, MdnsTtl});
  if (shared.ok()) return shared;
  session.Log("mdns: port {}: {}; asking from another port", proto::MdnsPort, shared.error().Message());
  auto own = platform::UdpSocket::Bind(platform::Address::IPv4(iface, 0));
  if (!own.ok()) return platform::Error::Wrap("mdns socket", own.error());
  return own;
}

}  // namespace

platform::Result<Discovery> Discover(Session& session, uint32_t interfaceHostOrder) {
  auto sock = Open(session, interfaceHostOrder);
  if (!sock.ok()) return sock.error();
  const std::vector<uint8_t> query = proto::BuildQuery(proto::ServiceName, false);
  const platform::Address group = platform::Address::IPv4(proto::MdnsGroup, proto::MdnsPort);
  session.Log("looking for a sender via mDNS ({})", proto::ServiceName);

  bool linksWarned = false;
  OnLink link;
  Browser browser(proto::ServiceName, &link);
  platform::LogLimiter ignored(IgnoredEvery);
  // The largest mDNS message (RFC 6762, 17).
  std::array<uint8_t, 9000> buf;
  platform::Address from;
  bool sendFailed = false;
  Clock::time_point nextAsk = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (session.Ctx().Done()) return Discovery{std::nullopt, EndReason::Signal};
    if (auto end = session.Reached(now)) return Discovery{std::nullopt, *end};
    session.Tick(now);
    if (now >= nextAsk) {
      link = ReadLinks(session, &linksWarned);
      if (auto st = sock->SendTo(query, group); !st.ok() && !sendFailed) {
        session.Log("mdns query: {} (trying again every second)", st.error().Message());
        sendFailed = true;
      }
      nextAsk = now + AskEvery;
    }
    platform::Duration wait = std::chrono::duration_cast<platform::Duration>(nextAsk - now);
    if (const auto limit = session.Wait(now); limit.count() >= 0) wait = std::min(wait, limit);
    auto n = sock->RecvFrom(session.Ctx(), buf, &from, wait);
    if (!n.ok()) {
      if (session.Ctx().Done()) return Discovery{std::nullopt, EndReason::Signal};
      if (n.error().Is(platform::ErrorKind::Timeout)) continue;
      return platform::Error::Wrap("mdns receive", n.error());
    }
    const std::span<const uint8_t> msg(buf.data(), n.value());
    if (const char* why = Untrusted(from, link)) {
      // Queries from other hosts' resolvers come from any port: only answers are news.
      if (IsAnswer(msg) && ignored.Allow(from.IP())) session.Log("mdns: ignoring an answer from {} ({})", from.ToString(), why);
      continue;
    }
    if (auto found = browser.Take(msg)) return Discovery{found, EndReason::Signal};
  }
}

}  // namespace receiver
