#include "sender/register_wait.h"

#include <array>
#include <chrono>
#include <string_view>
#include <thread>

#include "advertise/local_source.h"
#include "advertise/notes.h"
#include "advertise/responder.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/log_limit.h"
#include "proto/register.h"

namespace sender {
namespace {

// Registrations from foreign addresses are logged at most once a minute, process-wide,
// so a flood of forged datagrams cannot flood the log either.
bool foreignLogDue() {
  static platform::LogLimiter limiter(std::chrono::minutes(1));
  return limiter.Allow("foreign register");
}

// What the advertiser says about itself: why it stopped or could not start. A wait is
// entered again after every stream, so each distinct line is written at most once a
// minute.
void logAdvertiser(const std::string& line) {
  static platform::LogLimiter limiter(std::chrono::minutes(1));
  if (limiter.Allow(line)) platform::Log("{}", line);
}

void logAdvertising(const std::string& name, std::string_view backend, uint16_t port) {
  platform::Log("advertising {} via mDNS ({}) on control port {}; waiting for a phone…", platform::Quote(name),
                backend, port);
}

// The advertiser runs while its wait listens and ends with it: its context is
// cancelled and its thread joined whichever way the wait returns.
class Advertisement {
 public:
  Advertisement(const platform::Ctx& parent, const std::string& name, uint16_t port)
      : ctx_(platform::Context::WithCancel(parent)) {
    advertise::Responder responder = advertise::Responder::New(name, port);
    // Said before the advertiser starts, so whatever it reports comes after.
    logAdvertising(name, responder.Backend(), port);
    thread_ = std::thread([ctx = ctx_, r = std::move(responder), name, port]() mutable {
      for (;;) {
        const advertise::Event ev = r.Run(*ctx);
        // Registrations still work by address; the line says why phones see nothing.
        if (std::string note = advertise::Note(ev); !note.empty()) logAdvertiser(note);
        if (ev.kind != advertise::Event::Kind::HandedOver) return;
        logAdvertising(name, ev.next, port);
      }
    });
  }
  ~Advertisement() {
    ctx_->cancel();
    thread_.join();
  }

 private:
  platform::Ctx ctx_;
  std::thread thread_;
};

}  // namespace

platform::Result<platform::Address> advertiseAndWait(const platform::Ctx& ctx, const std::string& name,
                                                     uint16_t controlPort) {
  auto bound = platform::UdpSocket::Listen(controlPort);
  if (!bound.ok()) return platform::Error::Wrap(fmt::format("bind control port {}", controlPort), bound.error());
  platform::UdpSocket sock = std::move(bound.value());

  // With -port 0 the system picks the port; phones must be told the one it picked.
  uint16_t port = controlPort;
  if (port == 0) {
    auto local = sock.LocalAddress();
    if (!local.ok()) return platform::Error::Wrap("control port", local.error());
    port = local->port();
  }
  Advertisement ad(ctx, name, port);

  advertise::LocalPeers peers;
  std::array<uint8_t, 2048> buf;
  for (;;) {
    if (ctx->done()) return ctx->err();
    platform::Address from;
    auto got = sock.RecvFrom(*ctx, buf, &from, std::chrono::seconds(1));
    if (!got.ok()) continue;
    std::span<const uint8_t> pkt(buf.data(), got.value());
    if (!proto::IsRegister(pkt)) continue;
    auto port = proto::DecodeRegister(pkt);
    // Port 0 is no port a phone can listen on: as malformed as a short datagram.
    if (!port.ok() || port.value() == 0) continue;
    if (!peers.Accepts(from)) {
      if (foreignLogDue()) platform::Log("ignoring register from {}: not a local address", from.ToString());
      continue;
    }
    return platform::Address::IPv4(from.ipv4(), port.value());
  }
}

}  // namespace sender
