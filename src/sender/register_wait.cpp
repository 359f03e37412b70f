#include "sender/register_wait.h"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "advertise/responder.h"
#include "platform/format.h"
#include "platform/log.h"
#include "proto/register.h"
#include "sender/register_source.h"

namespace sender {
namespace {

using Clock = std::chrono::steady_clock;

// Registrations from foreign addresses are logged at most once a minute, process-wide,
// so a flood of forged datagrams cannot flood the log either.
bool foreignLogDue() {
  static std::mutex mu;
  static std::optional<Clock::time_point> last;
  std::lock_guard lock(mu);
  auto now = Clock::now();
  if (last && now - *last < std::chrono::minutes(1)) return false;
  last = now;
  return true;
}

bool acceptedSource(const platform::Address& from) {
  if (!from.isIPv4()) return false;
  auto ifaces = platform::Interfaces();
  std::vector<Subnet> own;
  if (ifaces.ok()) own = ownSubnets(ifaces.value());
  return isLocalSource(from.ipv4(), own);
}

// The advertiser runs while its wait listens and ends with it: its context is
// cancelled and its thread joined whichever way the wait returns.
class Advertisement {
 public:
  Advertisement(const platform::Ctx& parent, const std::string& name, uint16_t port)
      : ctx_(platform::Context::WithCancel(parent)), responder_(advertise::Responder::New(name, port)) {
    thread_ = std::thread([ctx = ctx_, r = responder_] { (void)r.Run(*ctx); });
  }
  ~Advertisement() {
    ctx_->cancel();
    thread_.join();
  }
  std::string backend() const { return responder_.Backend(); }

 private:
  platform::Ctx ctx_;
  advertise::Responder responder_;
  std::thread thread_;
};

}  // namespace

platform::Result<platform::Address> advertiseAndWait(const platform::Ctx& ctx, const std::string& name,
                                                     uint16_t controlPort) {
  auto bound = platform::UdpSocket::Listen(controlPort);
  if (!bound.ok()) return platform::Error::Wrap(fmt::format("bind control port {}", controlPort), bound.error());
  platform::UdpSocket sock = std::move(bound.value());

  Advertisement ad(ctx, name, controlPort);
  platform::Log("advertising {} via mDNS ({}) on control port {}; waiting for a phone…", platform::Quote(name),
                ad.backend(), controlPort);

  std::array<uint8_t, 2048> buf;
  for (;;) {
    if (ctx->done()) return ctx->err();
    platform::Address from;
    auto got = sock.RecvFrom(*ctx, buf, &from, std::chrono::seconds(1));
    if (!got.ok()) continue;
    std::span<const uint8_t> pkt(buf.data(), got.value());
    if (!proto::IsRegister(pkt)) continue;
    auto port = proto::DecodeRegister(pkt);
    if (!port.ok()) continue;
    if (!acceptedSource(from)) {
      if (foreignLogDue()) platform::Log("ignoring register from {}: not a local address", from.ToString());
      continue;
    }
    return platform::Address::IPv4(from.ipv4(), port.value());
  }
}

}  // namespace sender
