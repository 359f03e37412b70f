#include "sender/packet_ring.h"

#include <new>

#include <fmt/format.h>


namespace sender {

platform::Result<PacketRing> PacketRing::New(int64_t framesPer) {
  int64_t payload = 0;
  int64_t total = 0;
  if (framesPer < 1 || __builtin_mul_overflow(framesPer, int64_t{proto::FrameSize}, &payload) ||
      __builtin_add_overflow(payload, int64_t(proto::HeaderSize), &total)) {
    return platform::Error(fmt::format("packet buffer: invalid frame count {}", framesPer));
  }
  // Batches stay within one 64 KiB send; a packet larger than that gets a slot of its own.
  size_t size = static_cast<size_t>(total);
  size_t slots = size >= 65536 / 2 ? 1 : std::min(MaxSlots, 65536 / size);
  // A huge -frames value must end the stream with an error rather than the process.
  std::unique_ptr<uint8_t[]> mem(new (std::nothrow) uint8_t[size * slots]);
  if (!mem) return platform::Error(fmt::format("packet buffer: cannot allocate {} bytes", size * slots));
  return PacketRing(std::move(mem), size, slots);
}

std::span<const iovec> PacketRing::ReadTargets() {
  targets_[0] = {Slot(head_) + proto::HeaderSize + filled_, payloadSize_ - filled_};
  for (size_t j = 1; j < slots_; ++j) targets_[j] = {Slot((head_ + j) % slots_) + proto::HeaderSize, payloadSize_};
  return {targets_.data(), slots_};
}

size_t PacketRing::Commit(size_t n) {
  size_t total = filled_ + n;
  filled_ = total % payloadSize_;
  return total / payloadSize_;
}

}  // namespace sender
