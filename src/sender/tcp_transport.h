#pragma once
// The TCP transport: framed packets over one connection, kept live when the peer
// stalls.

#include <algorithm>
#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "platform/core/context.h"
#include "platform/net/tcp.h"
#include "platform/text/format.h"
#include "proto/frame.h"
#include "proto/packet.h"
#include "sender/packet_ring.h"
#include "sender/transport.h"

namespace sender {

// How long a TCP write may make no progress before the stream gives up on the peer.
inline constexpr platform::Duration TcpStall = std::chrono::seconds(5);
// A TCP peer that stops reading must not make the sound late for good: at most this
// much sound waits unsent in the kernel (at least two packets)...
inline constexpr platform::Duration TcpQueuedSound = std::chrono::milliseconds(60);
// ...and once the peer has taken nothing for this long, the sound captured meanwhile
// is dropped instead of queued, so what the phone gets when it reads again is live.
inline constexpr platform::Duration TcpPatience = std::chrono::milliseconds(40);

// Each packet behind its length (proto/frame.h); a batch of frames in one gather write.
// Little waits unsent in the kernel (TcpQueuedSound): a phone that stops reading for
// a while gets live sound when it reads again, not the sound of the pause, which
// would make it late for good if it plays every sample it gets.
// Every TCP stream, through adb or to an address given by hand, is named so in the
// lines and its failed sends' errors.
inline constexpr std::string_view TcpLabel = "usb";
inline constexpr std::string_view TcpSendPrefix = "usb send";

class TcpTransport : public Transport {
 public:
  using Clock = std::chrono::steady_clock;

  // patience: how long RoomFor waits for a peer that is not reading.
  // label and sendPrefix: how its lines and a failed send's error name the stream.
  TcpTransport(const platform::Context& ctx, platform::TcpConn& conn, int64_t framesPer, std::string_view label,
               std::string_view sendPrefix, platform::Duration patience = TcpPatience)
      : ctx_(ctx), conn_(conn), label_(label), sendPrefix_(sendPrefix), patience_(patience) {
    const int64_t frame = int64_t(proto::FrameLengthSize + proto::PacketSize(size_t(framesPer)));
    const int64_t queued = TcpQueuedSound.count() * proto::SampleRate / 1000000000 / framesPer * frame;
    // Without the limit the kernel would queue seconds of sound: then send all, as a
    // plain byte stream does.
    keepLive_ = conn_.SetUnsentLimit(int(std::min<int64_t>(std::max(queued, 2 * frame), 1 << 24))).ok();
  }
  std::string_view label() const override { return label_; }
  platform::Error SendFailed(platform::Error failure) const override {
    return platform::Error::Wrap(sendPrefix_, std::move(failure));
  }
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
  const std::string_view label_;
  const std::string_view sendPrefix_;
  const platform::Duration patience_;
  bool keepLive_ = false;
  bool stalled_ = false;  // the peer has taken nothing for TcpPatience: sound is dropped
  Clock::time_point stalledSince_{};
  uint8_t lengths_[PacketRing::MaxSlots][proto::FrameLengthSize];  // one per connection, reused for every frame
};

}  // namespace sender
