#pragma once
// One transport's share of the packet loop: its sequence, its counters and lines,
// and what its sends make of the peer. A stream has one; a broadcast one per phone,
// all fed from the same ring.

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "gain/control.h"
#include "platform/core/error.h"
#include "sender/packet_ring.h"
#include "sender/transport.h"

namespace sender {

class Feed {
 public:
  using Clock = std::chrono::steady_clock;
  // phone: empty for the one transport of a stream; else the name its lines carry
  // beside the transport's label ("udp 10.0.0.2:5000").
  Feed(Transport& out, int64_t framesPer, std::string phone = {});

  // Sends the ready packets of ring that the transport has room for, each with the
  // next sequence number written over its header. vol, when given, scales their
  // payloads first (a broadcast scales once for all its feeds). The ring still
  // holds them afterwards. An error ends this feed's stream: a failed send of a
  // transport that ends on one, or a peer that counts as gone.
  platform::Status Send(PacketRing& ring, size_t ready, const gain::Control* vol);

  // Whether a datagram went out yet.
  bool Sent() const { return seq_ > 0; }

 private:
  // Strictly more than `gap` since the last line; never logged counts as long ago.
  bool Due(Clock::time_point now, std::chrono::seconds gap) const { return !lastLog_ || now - *lastLog_ > gap; }
  void BuildBatch(PacketRing& ring, size_t skip, size_t keep, const gain::Control* vol);
  platform::Status SendBatch(size_t keep, int64_t size, Clock::time_point& now);
  void CountSent(size_t count, int64_t size, Clock::time_point now);

  Transport& out_;
  const int64_t framesPer_;
  const std::string label_;
  const std::string phone_;
  const bool endsOnFailure_;

  uint32_t seq_ = 0;
  std::optional<Clock::time_point> lastLog_;
  int64_t bytesSent_ = 0;
  int64_t framesDropped_ = 0;  // sound the transport had no room for
  iovec batch_[PacketRing::MaxSlots];
};

}  // namespace sender
