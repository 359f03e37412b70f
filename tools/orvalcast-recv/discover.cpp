#include "discover.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "platform/net.h"

namespace receiver {
namespace {

using Clock = Session::Clock;
constexpr auto AskEvery = std::chrono::seconds(1);
// mDNS messages are sent with the largest hop limit (RFC 6762, 11).
constexpr int MdnsTtl = 255;

platform::Result<platform::UdpSocket> Open(Session& session, uint32_t iface) {
  auto shared = platform::UdpSocket::ListenMulticast(proto::MdnsGroup, proto::MdnsPort, {iface, true, MdnsTtl});
  if (shared.ok()) return shared;
  session.Log("mdns: port {}: {}; asking from another port", proto::MdnsPort, shared.error().message());
  auto own = platform::UdpSocket::Bind(platform::Address::IPv4(iface, 0));
  if (!own.ok()) return platform::Error::Wrap("mdns socket", own.error());
  return own;
}

}  // namespace

platform::Result<Discovery> Discover(Session& session, uint32_t interfaceHostOrder) {
  auto sock = Open(session, interfaceHostOrder);
  if (!sock.ok()) return sock.error();
  const std::vector<uint8_t> query = BuildQuery(proto::ServiceName, false);
  const platform::Address group = platform::Address::IPv4(proto::MdnsGroup, proto::MdnsPort);
  session.Log("looking for a sender via mDNS ({})", proto::ServiceName);

  Browser browser;
  // The largest mDNS message (RFC 6762, 17).
  std::array<uint8_t, 9000> buf;
  bool sendFailed = false;
  Clock::time_point nextAsk = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (session.ctx().done()) return Discovery{std::nullopt, EndReason::Signal};
    if (auto end = session.Reached(now)) return Discovery{std::nullopt, *end};
    session.Tick(now);
    if (now >= nextAsk) {
      if (auto st = sock->SendTo(query, group); !st.ok() && !sendFailed) {
        session.Log("mdns query: {} (trying again every second)", st.error().message());
        sendFailed = true;
      }
      nextAsk = now + AskEvery;
    }
    platform::Duration wait = std::chrono::duration_cast<platform::Duration>(nextAsk - now);
    if (const auto limit = session.Wait(now); limit.count() >= 0) wait = std::min(wait, limit);
    auto n = sock->RecvFrom(session.ctx(), buf, nullptr, wait);
    if (!n.ok()) {
      if (session.ctx().done()) return Discovery{std::nullopt, EndReason::Signal};
      if (n.error().is(platform::ErrorKind::Timeout)) continue;
      return platform::Error::Wrap("mdns receive", n.error());
    }
    if (auto found = browser.Take(std::span<const uint8_t>(buf.data(), n.value()))) return Discovery{found, EndReason::Signal};
  }
}

}  // namespace receiver
