// A TCP peer decides every byte the receiver reads and where each read ends. The
// frame reader must hand out exactly the frames the stream holds, whatever the
// cuts, and the statistics must take any packet without reading out of bounds.
// The first byte of the input sets the read sizes, the rest is the stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "orvalcast-recv/stats.h"
#include "proto/frame.h"

namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = size_t{data[0]} * 31 + 1;
  const std::span<const uint8_t> stream(data + 1, size - 1);

  proto::FrameReader frames;
  receiver::Stats stats;
  auto t = receiver::JitterMeter::Clock::time_point{};
  size_t fed = 0;
  size_t parsed = 0;  // bytes of the stream accounted for by whole frames
  uint64_t packets = 0, malformed = 0;
  while (fed < stream.size()) {
    auto space = frames.Space();
    Require(!space.empty());
    const size_t n = std::min({chunk, space.size(), stream.size() - fed});
    std::memcpy(space.data(), stream.data() + fed, n);
    frames.Commit(n);
    fed += n;
    while (auto packet = frames.Next()) {
      // The frame is the one the stream holds at this point, length and all.
      Require(parsed + 2 + packet->size() <= fed);
      Require(((size_t{stream[parsed]} << 8) | stream[parsed + 1]) == packet->size());
      Require(std::equal(packet->begin(), packet->end(), stream.begin() + static_cast<std::ptrdiff_t>(parsed + 2)));
      parsed += 2 + packet->size();
      t += std::chrono::milliseconds(stream[parsed - 1] % 50);
      if (stats.Add(*packet, t)) {
        ++packets;
      } else {
        ++malformed;
      }
    }
    Require(parsed + frames.Pending() == fed);
  }
  Require(stats.Packets() == packets && stats.Malformed() == malformed);
  const double loss = stats.Sequence().LossPercent();
  Require(loss >= 0 && loss <= 100);
  Require(stats.Late() <= packets);
  return 0;
}
