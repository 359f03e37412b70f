#include "sender/stream.h"

#include <sys/uio.h>

#include <chrono>
#include <memory>
#include <new>
#include <optional>

#include "capture/reader.h"
#include "platform/format.h"
#include "platform/log.h"
#include "proto/packet.h"

namespace sender {
namespace {

using Clock = std::chrono::steady_clock;

// The packet buffer, allocated once per stream. A huge -frames value must end the
// stream with an error rather than the process.
platform::Result<std::unique_ptr<uint8_t[]>> allocatePacket(int64_t framesPer, size_t& size) {
  int64_t payload = 0;
  int64_t total = 0;
  if (framesPer < 1 || __builtin_mul_overflow(framesPer, int64_t(proto::Channels * proto::BytesPerSample), &payload) ||
      __builtin_add_overflow(payload, int64_t(proto::HeaderSize), &total)) {
    return platform::Error(fmt::format("packet buffer: invalid frame count {}", framesPer));
  }
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[static_cast<size_t>(total)]);
  if (!buf) return platform::Error(fmt::format("packet buffer: cannot allocate {} bytes", total));
  size = static_cast<size_t>(total);
  return buf;
}

}  // namespace

platform::Status pump(const platform::Context& ctx, const std::string& device, int64_t framesPer,
                      const gain::Control& vol, std::string_view label, const SendFn& send) {
  auto started = capture::Reader(ctx, capture::Source{device});
  if (!started.ok()) return started.error();
  capture::Capture& cap = started.value();  // stops the child on every way out

  size_t size = 0;
  auto allocated = allocatePacket(framesPer, size);
  if (!allocated.ok()) return allocated.error();
  uint8_t* pkt = allocated->get();
  const std::span<uint8_t> packet(pkt, size);
  const std::span<uint8_t> payload = packet.subspan(proto::HeaderSize);
  const bool usb = label == "usb";

  uint32_t seq = 0;
  std::optional<Clock::time_point> lastLog;
  int64_t bytesSent = 0;
  // Strictly more than `gap` since the last line; never logged counts as long ago.
  auto due = [&](Clock::time_point now, std::chrono::seconds gap) { return !lastLog || now - *lastLog > gap; };

  for (;;) {
    if (ctx.done()) return ctx.err();
    auto got = cap.readFull(ctx, payload);
    if (!got.ok()) {
      if (got.error().canceled()) return got.error();
      return platform::Error::Wrap("read pcm", got.error());
    }
    if (got.value() < payload.size()) return {};  // capture ended; a partial payload is dropped

    vol.Apply(payload);
    proto::Encode(packet, seq);
    ++seq;

    platform::Status sent = send(packet);
    const auto now = Clock::now();
    if (!sent.ok()) {
      if (usb) return platform::Error::Wrap("usb send", sent.error());
      if (due(now, std::chrono::seconds(1))) {
        platform::Log("send error (continuing): {}", sent.error().message());
        lastLog = now;
      }
      continue;
    }
    bytesSent += static_cast<int64_t>(size);
    if (due(now, std::chrono::seconds(5))) {
      platform::Log("streaming [{}]: seq={}, {} MiB sent", label, seq, platform::Fixed(double(bytesSent) / 1048576.0, 1));
      lastLog = now;
    }
  }
}

platform::Status stream(const platform::Context& ctx, const platform::Address& target, const std::string& device,
                        int64_t framesPer, const gain::Control& vol) {
  auto sock = platform::UdpSocket::Dial(target);
  if (!sock.ok()) return platform::Error::Wrap("dial udp", sock.error());
  platform::UdpSocket& udp = sock.value();
  SendFn send = [&udp](std::span<const uint8_t> p) { return udp.Send(p); };
  platform::Status st = pump(ctx, device, framesPer, vol, "udp", send);
  udp.Close();
  return st;
}

platform::Status streamTCP(const platform::Context& ctx, std::string_view addr, const std::string& device,
                           int64_t framesPer, const gain::Control& vol) {
  auto conn = platform::TcpConn::Dial(ctx, addr);
  if (!conn.ok()) return platform::Error::Wrap(fmt::format("dial tcp {}", addr), conn.error());
  return streamConn(ctx, std::move(conn.value()), device, framesPer, vol);
}

platform::Status streamConn(const platform::Context& ctx, platform::TcpConn conn, const std::string& device,
                            int64_t framesPer, const gain::Control& vol) {
  (void)conn.SetNoDelay();  // a failure only costs latency
  uint8_t length[2];
  SendFn send = [&](std::span<const uint8_t> p) -> platform::Status {
    if (p.size() > proto::MaxFrame) return platform::Error(fmt::format("frame too large: {}", p.size()));
    proto::PutFrameLength(length, static_cast<uint16_t>(p.size()));
    // Length and packet in one gather write: same bytes, one segment.
    const iovec parts[2] = {{length, sizeof length}, {const_cast<uint8_t*>(p.data()), p.size()}};
    return conn.WriteAll(ctx, parts, tcpStall);
  };
  platform::Status st = pump(ctx, device, framesPer, vol, "usb", send);
  conn.Close();
  return st;
}

}  // namespace sender
