#include "proto/frame.h"

#include <cstring>

namespace proto {

namespace {

// The longest frame, length included.
constexpr size_t WholeFrame = FrameLengthSize + MaxFrame;

}  // namespace

// Room for one whole frame and as much again for the read that completes it.
FrameReader::FrameReader() : buf_(2 * WholeFrame) {}

std::span<uint8_t> FrameReader::Space() {
  // Whatever is left is less than one frame, so after the move at least one frame
  // of room is free.
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return std::span<uint8_t>(buf_).subspan(end_);
}

void FrameReader::Commit(size_t n) { end_ += n; }

std::optional<std::span<const uint8_t>> FrameReader::Next() {
  if (end_ - start_ < FrameLengthSize) return std::nullopt;
  const size_t len = FrameLength(buf_.data() + start_);
  if (end_ - start_ < FrameLengthSize + len) return std::nullopt;
  std::span<const uint8_t> packet(buf_.data() + start_ + FrameLengthSize, len);
  start_ += FrameLengthSize + len;
  return packet;
}

}  // namespace proto
