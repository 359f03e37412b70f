#pragma once
// What a stream sends through: one phone's UDP datagrams or TCP frames.

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "platform/core/error.h"

namespace sender {

// Where the packet loop hands its packets. A batch holds the packets that were
// ready together (one, while capture keeps pace with real time); each iovec is one
// whole packet, header and payload, whose bytes are reused once the call returns.
class Transport {
 public:
  virtual ~Transport() = default;
  // Names the stream in its log lines ("udp", "usb").
  virtual std::string_view label() const = 0;
  // Whether one failed send ends the stream (a byte stream cannot skip a packet).
  virtual bool EndsOnSendFailure() const = 0;
  // Sends the packets in order. Returns how many went out before the first failure,
  // and that failure's error when one failed. A transport that drops packets on
  // purpose, and says why itself, returns no error and how many it dropped after
  // those that went out.
  struct Sent {
    size_t count = 0;
    platform::Status failure;
    size_t dropped = 0;
  };
  virtual Sent send(std::span<const iovec> packets) = 0;
  // How many of the `ready` packets just captured to send; the older rest is dropped
  // before it is built, so it takes no sequence number. A failure ends the stream as a
  // failed send would.
  struct Room {
    size_t count = 0;
    platform::Status failure;
  };
  virtual Room RoomFor(size_t ready) { return {ready, {}}; }
  // For a transport that watches its peer: whether the peer counts as gone at now,
  // as the end of the stream worded by the transport; empty while it is there.
  // Asked after each failed send it goes on after (failure), and after every batch
  // (failure null; cheap when nothing happened).
  virtual std::optional<platform::Error> Verdict(const platform::Error* failure,
                                                 std::chrono::steady_clock::time_point now) {
    (void)failure;
    (void)now;
    return std::nullopt;
  }
  // For a transport that ends on a failed send: the end of the stream, the failure
  // behind the transport's own prefix.
  virtual platform::Error SendFailed(platform::Error failure) const { return failure; }
  // What the stream's end means, told by what the transport saw: a UDP port refused
  // from the first datagram on was never the phone's.
  virtual platform::Status EndOf(platform::Status ended) const { return ended; }
};

}  // namespace sender
