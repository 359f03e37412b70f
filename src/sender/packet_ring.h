#pragma once
// The packet buffers of one stream: a ring of slots, each one whole packet (header,
// then payload), allocated once. Capture reads land straight in the payloads of the
// slots, as many as are ready at once; a payload that is only partly read stays in
// its slot and the next read continues it, so no byte is ever moved.

#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/core/error.h"
#include "proto/packet.h"

namespace sender {

class PacketRing {
 public:
  // The most packets one read may complete.
  static constexpr size_t MaxSlots = 16;

  // A ring for packets of framesPer frames. Errors for a frame count whose packets
  // cannot be held in memory.
  static platform::Result<PacketRing> New(int64_t framesPer);

  size_t PacketSize() const { return packetSize_; }
  size_t PayloadSize() const { return payloadSize_; }

  // Where the next read goes: the rest of the partial payload, then whole payloads.
  std::span<const iovec> ReadTargets();
  // Accounts for n bytes read; returns how many packets are now complete. They are
  // Packet(0) .. Packet(count-1) until release().
  size_t Commit(size_t n);
  std::span<uint8_t> Packet(size_t i) { return {Slot((head_ + i) % slots_), packetSize_}; }
  // The completed packets have been sent: their slots take new payloads.
  void release(size_t count) { head_ = (head_ + count) % slots_; }

 private:
  PacketRing(std::unique_ptr<uint8_t[]> mem, size_t PacketSize, size_t slots)
      : mem_(std::move(mem)), packetSize_(PacketSize), payloadSize_(PacketSize - proto::HeaderSize), slots_(slots) {}
  uint8_t* Slot(size_t i) { return mem_.get() + i * packetSize_; }

  std::unique_ptr<uint8_t[]> mem_;
  size_t packetSize_;
  size_t payloadSize_;
  size_t slots_;
  size_t head_ = 0;    // the slot of the oldest packet not yet sent
  size_t filled_ = 0;  // payload bytes already in that slot
  std::array<iovec, MaxSlots> targets_{};
};

}  // namespace sender
