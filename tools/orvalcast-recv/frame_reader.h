#pragma once
// Splits a TCP byte stream into packets, each behind a 2-byte big-endian length.
// Bytes are read straight into the reader's one buffer; a frame cut by a read
// boundary waits there for the rest.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace receiver {

class FrameReader {
 public:
  FrameReader();

  // Where the next read should put its bytes. Never empty once Next() has handed
  // out every whole packet.
  std::span<uint8_t> Space();
  // Takes n bytes that a read put into Space().
  void Commit(size_t n);
  // The next whole packet (without its length), or empty when more bytes are needed.
  // The span stays valid until the next call to Space().
  std::optional<std::span<const uint8_t>> Next();
  // Bytes of a frame that has begun but not ended.
  size_t Pending() const { return end_ - start_; }

 private:
  static constexpr size_t MaxFrame = 2 + 65535;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace receiver
