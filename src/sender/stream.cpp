#include "sender/stream.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "capture/reader.h"
#include "platform/text/format.h"
#include "platform/core/log.h"
#include "platform/core/log_limit.h"
#include "platform/net/presence_probe.h"
#include "platform/net/send_errors.h"
#include "platform/net/address.h"
#include "platform/net/udp.h"
#include "platform/net/tcp.h"
#include "proto/frame.h"
#include "proto/packet.h"
#include "sender/feed.h"
#include "sender/packet_ring.h"
#include "sender/wifi/peer_watch.h"
#include "sender/wifi/presence_watch.h"

namespace sender {
namespace {

using Clock = std::chrono::steady_clock;

// One datagram per packet, one send each, addressed anew every time: the system
// picks the source address for each datagram, so a stream outlives a change of this
// host's address (a connected socket would keep sending from the address it had, and
// fail, once that is gone). (Segmentation offload was tried for batches: on a route
// whose MTU is below the packet size the kernel accepted the batch and datagrams were
// lost, so every datagram goes alone.)
class UdpTransport : public Transport {
 public:
  UdpTransport(platform::UdpSocket& sock, const platform::Address& target, const UdpOptions& opts)
      : sock_(sock), target_(target), phone_(target.IP()), firstSent_(opts.firstSent), started_(Clock::now()) {
    // An unconnected socket hears of refusals only when it asks; a failure costs
    // only those reports.
    errorQueue_ = platform::WatchSendErrors(sock_.Descriptor()).ok();
    if (!opts.endWhenUnreachable) return;
    watch_.emplace();
    // Three views of the phone, used together: its answers to presence probes say
    // within seconds that a phone that was answering has gone; for one that never
    // answers them, the neighbour table says when its entry fails, and the error
    // queue carries this host's own reports for the datagrams it could not deliver.
    if (target.IsIPv4()) {
      probe_.emplace(platform::PresenceProbe::Open(target.IPv4HostOrder(), ProbePort));
      if (!probe_->WatchesNeighbours()) {
        if (!opts.notes || opts.notes->Allow("neighbours")) {
          platform::Log("WiFi: cannot watch the neighbour table ({}); a phone that leaves is noticed later",
                        probe_->NeighbourProblem());
        }
      }
    }
  }
  std::string_view label() const override { return "udp"; }
  bool EndsOnSendFailure() const override { return false; }
  Sent send(std::span<const iovec> packets) override {
    for (size_t i = 0; i < packets.size(); ++i) {
      const std::span<const uint8_t> bytes{static_cast<const uint8_t*>(packets[i].iov_base), packets[i].iov_len};
      int err = sock_.TrySendTo(bytes, target_);
      const bool ours = err != 0 && watch_ && platform::FaultOf(err) == platform::SendFault::Here;
      // Once more at once: a report from afar fails one send, a missing route each one.
      if (ours && !route_.Active()) err = sock_.TrySendTo(bytes, target_);
      if (err == 0) {
        if (route_.Active()) RouteBack();
        if (firstSent_) std::exchange(firstSent_, nullptr)();
        continue;
      }
      if (ours && platform::FaultOf(err) == platform::SendFault::Here) {
        // The rest of the batch would fail the same way: dropped with this one.
        NoRoute(err, Clock::now());
        return {i, {}, packets.size() - i};
      }
      return {i, platform::SysError("write", err)};
    }
    return {packets.size(), {}};
  }
  bool PeerGone(const platform::Error& failure, Clock::time_point now) override {
    if (!watch_ || !watch_->Failed(failure, now)) return false;
    refusedAtOnce_ = !watch_->RunStarted() || *watch_->RunStarted() - started_ < RefusedAtOnceWithin;
    // A phone that still answers is there: what refuses is its app.
    appClosed_ = failure.Is(platform::ErrorKind::Refused) && presence_.EverAnswered() && !presence_.Gone(now);
    return true;
  }
  std::optional<platform::Error> PeerLost(Clock::time_point now) override {
    if (noRouteEnd_) return std::exchange(noRouteEnd_, std::nullopt);
    if (!watch_ || now < nextLook_) return std::nullopt;
    nextLook_ = now + LookEvery;
    bool unresolved = false;
    if (probe_) {
      platform::PresenceProbe::News news = probe_->Take();
      if (news.neighbour.linkAddress) presence_.LinkAddress(*news.neighbour.linkAddress, now);
      if (news.answered) presence_.Answered(now);
      unresolved = news.neighbour.failed;
      // Without a route here no probe goes out, and the silence is not the phone's.
      if (!route_.Spares(now, presence_.EverAnswered())) {
        if (presence_.Gone(now)) {
          return platform::Error(fmt::format("no answer to presence probes for {} s (the phone left the network)",
                                             std::chrono::duration_cast<std::chrono::seconds>(
                                                 PresenceWatch::GoneAfter).count()),
                                 platform::ErrorKind::Unreachable);
        }
        if (presence_.ProbeDue(now)) {
          probe_->Send();
          presence_.ProbeSent(now);
        }
      }
    }
    if (errorQueue_) {
      const platform::SendErrors errs = platform::TakeSendErrors(sock_.Descriptor());
      unresolved = errs.unresolvedHere > 0 || unresolved;
      // Reading the queue also clears the error the next send would have reported,
      // so a refusal read here counts as that send's failure would have.
      if (!unresolved && errs.count > errs.unresolvedHere && errs.last) {
        platform::Error refused = platform::SysError("write", errs.last->errnum);
        if (PeerGone(refused, now)) return refused;
      }
    }
    // A phone that answers probes is judged by them: one failed resolution may be a
    // disturbance of the network (forged replies), which costs a gap, not the stream.
    if (unresolved && !presence_.EverAnswered()) {
      return platform::Error(std::string(PhoneLeft), platform::ErrorKind::Unreachable);
    }
    return std::nullopt;
  }
  platform::Status EndOf(platform::Status ended) const override {
    if (ended.ok() || !ended.error().Is(platform::ErrorKind::PeerGone)) return ended;
    platform::Error gone = ended.error();
    // Refusals from a phone that still answers: it is there, its app is not.
    if (appClosed_) {
      gone = platform::Error::Wrap(
          "phone unreachable",
          platform::Error(fmt::format("the app on {} closed its port (the phone is still there)", phone_),
                          platform::ErrorKind::PortClosed),
          platform::ErrorKind::PeerGone);
    }
    // A port refused from the first datagram on was never the phone's: the end is
    // told apart, so no claim is kept for whoever named it.
    if (refusedAtOnce_) return gone.As(platform::ErrorKind::Refused);
    return gone;
  }

 private:
  // A send failed at now for want of a route here: said once an outage, and counted
  // against the phone only once the outage no longer spares it.
  void NoRoute(int errnum, Clock::time_point now) {
    if (route_.Failed(now)) {
      platform::Log("WiFi: this desktop has no route to {} now; waiting for its address to come back", phone_);
    }
    if (route_.Spares(now, presence_.EverAnswered())) return;
    if (watch_->Failed(platform::ErrorKind::Unreachable, now) && !noRouteEnd_) {
      noRouteEnd_ = platform::SysError("write", errnum);
    }
  }
  void RouteBack() {
    const Clock::duration lasted = Clock::now() - *route_.Since();
    if (route_.Sent()) {
      platform::Log("WiFi: this desktop reaches {} again after {} s; the stream goes on", phone_,
                    platform::Fixed(std::chrono::duration<double>(lasted).count(), 1));
    }
  }

  // How often the kernel's reports are read: often enough to end within a moment
  // of the first failed resolution, rarely enough to cost nothing per packet.
  static constexpr Clock::duration LookEvery = std::chrono::milliseconds(250);
  // Refusals that began this soon after the start: the phone's port was never open.
  static constexpr Clock::duration RefusedAtOnceWithin = std::chrono::seconds(1);
  platform::UdpSocket& sock_;
  platform::Address target_;
  std::string phone_;  // the target's IP, for the lines
  std::function<void()> firstSent_;
  Clock::time_point started_;
  std::optional<PeerWatch> watch_;
  RouteOutage route_;
  std::optional<platform::Error> noRouteEnd_;  // the outage counted the phone gone
  std::optional<platform::PresenceProbe> probe_;
  PresenceWatch presence_;
  bool errorQueue_ = false;
  bool refusedAtOnce_ = false;
  bool appClosed_ = false;
  Clock::time_point nextLook_{};
};

// Each packet behind its length (proto/frame.h); a batch of frames in one gather write.
// Little waits unsent in the kernel (TcpQueuedSound): a phone that stops reading for
// a while gets live sound when it reads again, not the sound of the pause, which
// would make it late for good if it plays every sample it gets.
class TcpTransport : public Transport {
 public:
  // patience: how long RoomFor waits for a peer that is not reading.
  TcpTransport(const platform::Context& ctx, platform::TcpConn& conn, int64_t framesPer,
               platform::Duration patience = TcpPatience)
      : ctx_(ctx), conn_(conn), patience_(patience) {
    const int64_t frame = int64_t(proto::FrameLengthSize + proto::PacketSize(size_t(framesPer)));
    const int64_t queued = TcpQueuedSound.count() * proto::SampleRate / 1000000000 / framesPer * frame;
    // Without the limit the kernel would queue seconds of sound: then send all, as a
    // plain byte stream does.
    keepLive_ = conn_.SetUnsentLimit(int(std::min<int64_t>(std::max(queued, 2 * frame), 1 << 24))).ok();
  }
  std::string_view label() const override { return "usb"; }
  bool EndsOnSendFailure() const override { return true; }
  Room RoomFor(size_t ready) override {
    if (!keepLive_) return {ready, {}};
    auto writable = conn_.WaitWritable(ctx_, stalled_ ? platform::Duration(0) : patience_);
    if (!writable.ok()) return {0, writable.error()};
    if (writable.value()) {
      stalled_ = false;
      return {ready, {}};
    }
    const auto now = Clock::now();
    if (!stalled_) {
      stalled_ = true;
      stalledSince_ = now - patience_;
    }
    if (now - stalledSince_ >= TcpStall) {
      return {0, platform::Error(fmt::format("write: no progress for {}", platform::FormatDuration(TcpStall)))};
    }
    return {0, {}};
  }
  Sent send(std::span<const iovec> packets) override {
    iovec parts[2 * PacketRing::MaxSlots];
    size_t n = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
      if (packets[i].iov_len > proto::MaxFrame) {
        // Nothing of this packet is written; the ones before it still go.
        platform::Status st = Write(parts, n);
        if (!st.ok()) return {0, st};
        return {i, platform::Error(fmt::format("frame too large: {}", packets[i].iov_len))};
      }
      proto::PutFrameLength(lengths_[i], static_cast<uint16_t>(packets[i].iov_len));
      parts[n++] = {lengths_[i], proto::FrameLengthSize};
      parts[n++] = packets[i];
    }
    platform::Status st = Write(parts, n);
    if (!st.ok()) return {0, st};
    return {packets.size(), {}};
  }

 private:
  platform::Status Write(const iovec* parts, size_t n) {
    if (n == 0) return {};
    return conn_.WriteAll(ctx_, {parts, n}, TcpStall);
  }
  const platform::Context& ctx_;
  platform::TcpConn& conn_;
  const platform::Duration patience_;
  bool keepLive_ = false;
  bool stalled_ = false;  // the peer has taken nothing for TcpPatience: sound is dropped
  Clock::time_point stalledSince_{};
  uint8_t lengths_[PacketRing::MaxSlots][proto::FrameLengthSize];  // one per connection, reused for every frame
};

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
      : OwnedTcpConn{std::move(conn)}, TcpTransport(ctx, OwnedTcpConn::conn, framesPer, platform::Duration(0)) {}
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
  TcpTransport out(ctx, conn, framesPer);
  return pump(ctx, device, framesPer, vol, out, recapture);  // the capture stops before the connection closes
}

}  // namespace sender
