#include "sender/stream.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "capture/reader.h"
#include "platform/text/format.h"
#include "platform/core/log.h"
#include "platform/core/log_limit.h"
#include "platform/net/address.h"
#include "platform/net/udp.h"
#include "platform/net/tcp.h"
#include "proto/packet.h"
#include "sender/feed.h"
#include "sender/packet_ring.h"
#include "sender/tcp_transport.h"
#include "sender/wifi/udp_transport.h"

namespace sender {
namespace {

using Clock = std::chrono::steady_clock;

// The packet loop: capture reads into the ring, the ready packets handed to the
// outlet. Its steps keep the packets where the ring holds them.
class PacketLoop {
 public:
  PacketLoop(const platform::Context& ctx, const std::string& device, Outlet& out, CaptureDevice* recapture,
             platform::Ctx& capCtx, capture::Capture& cap, PacketRing& ring)
      : ctx_(ctx), device_(device), out_(out), recapture_(recapture), capCtx_(capCtx), cap_(cap), ring_(ring) {}

  platform::Status Run();

 private:
  platform::Status RestartCapture();
  bool Recapturing() const { return capCtx_ && capCtx_->Done() && !ctx_.Done(); }

  const platform::Context& ctx_;
  const std::string& device_;
  Outlet& out_;
  CaptureDevice* const recapture_;
  platform::Ctx& capCtx_;
  capture::Capture& cap_;
  PacketRing& ring_;
  bool captureRunning_ = false;  // the current capture gave bytes
};

platform::Status PacketLoop::Run() {
  for (;;) {
    if (ctx_.Done()) return ctx_.Err();
    auto got = cap_.ReadSome(capCtx_ ? *capCtx_ : ctx_, ring_.ReadTargets());
    if ((!got.ok() || got.value() == 0) && Recapturing()) {
      if (platform::Status st = RestartCapture(); !st.ok()) return st;
      continue;
    }
    if (!got.ok()) {
      if (got.error().IsCanceled()) return ctx_.Err();
      return platform::Error::Wrap("read pcm", got.error(), platform::ErrorKind::Capture);
    }
    // The capture ended (a partial payload is dropped): cleanly, or with parec's failure.
    if (got.value() == 0) {
      platform::Status end = cap_.Ended(ctx_);
      if (end.ok() || end.error().IsCanceled()) return end;
      return end.error().As(platform::ErrorKind::Capture);
    }

    if (!captureRunning_ && recapture_) recapture_->CaptureRunning();
    captureRunning_ = true;
    const size_t ready = ring_.Commit(got.value());
    if (ready == 0) continue;
    if (platform::Status st = out_.SendReady(ring_, ready); !st.ok()) return st;
  }
}

// The device returned: a new capture on it, the stream going on.
platform::Status PacketLoop::RestartCapture() {
  (void)cap_.stop();
  captureRunning_ = false;
  capCtx_ = recapture_->CaptureContext(ctx_);
  auto again = capture::Reader(*capCtx_, capture::Source{device_});
  if (!again.ok()) return again.error().As(platform::ErrorKind::Capture);
  cap_ = std::move(again.value());
  return {};
}

// One transport: the volume and its headers in place, then the ring lets the
// packets go.
class OneFeed final : public Outlet {
 public:
  OneFeed(Transport& out, int64_t framesPer, const gain::Control& vol) : feed_(out, framesPer), vol_(vol) {}
  platform::Status SendReady(PacketRing& ring, size_t ready) override {
    if (platform::Status st = feed_.Send(ring, ready, &vol_); !st.ok()) return st;
    ring.release(ready);
    return {};
  }

 private:
  Feed feed_;
  const gain::Control& vol_;
};

// A transport that owns what it sends through, for a broadcast that keeps it
// beyond the call that made it.
struct OwnedUdpSocket {
  platform::UdpSocket sock;
};
class OwningUdp final : OwnedUdpSocket, public UdpTransport {
 public:
  OwningUdp(platform::UdpSocket sock, const platform::Address& target, const UdpOptions& opts)
      : OwnedUdpSocket{std::move(sock)}, UdpTransport(OwnedUdpSocket::sock, target, opts) {}
};
struct OwnedTcpConn {
  platform::TcpConn conn;
};
class OwningTcp final : OwnedTcpConn, public TcpTransport {
 public:
  OwningTcp(const platform::Context& ctx, platform::TcpConn conn, int64_t framesPer)
      : OwnedTcpConn{std::move(conn)},
        TcpTransport(ctx, OwnedTcpConn::conn, framesPer, TcpLabel, TcpSendPrefix, platform::Duration(0)) {}
};

}  // namespace

platform::Result<std::unique_ptr<Transport>> UdpTo(const platform::Address& target, const UdpOptions& opts) {
  auto sock = platform::UdpSocket::ForSendingTo(target);
  if (!sock.ok()) return platform::Error::Wrap("dial udp", sock.error());
  return std::unique_ptr<Transport>(std::make_unique<OwningUdp>(std::move(sock.value()), target, opts));
}

std::unique_ptr<Transport> TcpOverNoWait(const platform::Context& ctx, platform::TcpConn conn, int64_t framesPer) {
  (void)conn.SetNoDelay();  // a failure only costs latency
  return std::make_unique<OwningTcp>(ctx, std::move(conn), framesPer);
}

platform::Status pumpTo(const platform::Context& ctx, const std::string& device, int64_t framesPer, Outlet& out,
                        CaptureDevice* recapture) {
  // The capture runs under a context of its own when it may be started again.
  platform::Ctx capCtx = recapture ? recapture->CaptureContext(ctx) : nullptr;
  auto started = capture::Reader(capCtx ? *capCtx : ctx, capture::Source{device});
  if (!started.ok()) return started.error().As(platform::ErrorKind::Capture);
  capture::Capture& cap = started.value();  // stops the child on every way out

  auto made = PacketRing::New(framesPer);
  if (!made.ok()) return made.error();
  return PacketLoop(ctx, device, out, recapture, capCtx, cap, made.value()).Run();
}

platform::Status pump(const platform::Context& ctx, const std::string& device, int64_t framesPer,
                      const gain::Control& vol, Transport& out, CaptureDevice* recapture) {
  OneFeed feed(out, framesPer, vol);
  return pumpTo(ctx, device, framesPer, feed, recapture);
}

platform::Status stream(const platform::Context& ctx, const platform::Address& target, const std::string& device,
                        int64_t framesPer, const gain::Control& vol, const UdpOptions& opts) {
  auto sock = platform::UdpSocket::ForSendingTo(target);
  if (!sock.ok()) return platform::Error::Wrap("dial udp", sock.error());
  UdpTransport out(sock.value(), target, opts);
  platform::Status ended =
      pump(ctx, device, framesPer, vol, out, opts.recapture);  // the capture stops before the socket closes
  return out.EndOf(std::move(ended));
}

platform::Status streamTCP(const platform::Context& ctx, std::string_view addr, const std::string& device,
                           int64_t framesPer, const gain::Control& vol, CaptureDevice* recapture) {
  auto conn = platform::TcpConn::Dial(ctx, addr);
  if (!conn.ok()) return platform::Error::Wrap(fmt::format("dial tcp {}", addr), conn.error());
  return streamConn(ctx, std::move(conn.value()), device, framesPer, vol, recapture);
}

platform::Status streamConn(const platform::Context& ctx, platform::TcpConn conn, const std::string& device,
                            int64_t framesPer, const gain::Control& vol, CaptureDevice* recapture) {
  (void)conn.SetNoDelay();  // a failure only costs latency
  TcpTransport out(ctx, conn, framesPer, TcpLabel, TcpSendPrefix);
  return pump(ctx, device, framesPer, vol, out, recapture);  // the capture stops before the connection closes
}

}  // namespace sender
