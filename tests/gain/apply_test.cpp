#include "gain/apply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace gain {
namespace {

// Random bytes, with the extreme samples planted often enough to hit saturation.
void FillRandom(std::mt19937& rng, std::vector<uint8_t>& buf) {
  for (auto& b : buf) {
    b = static_cast<uint8_t>(rng());
  }
  static constexpr int16_t extremes[] = {32767, -32768, -1, 0, 1, 16384, -16385};
  for (size_t i = 0; i + 1 < buf.size(); i += 2 + 2 * (rng() % 7)) {
    int16_t s = extremes[rng() % std::size(extremes)];
    std::memcpy(&buf[i], &s, 2);
  }
}

// The fast kernel must equal the reference byte for byte, for every gain, at every
// misalignment, on lengths that end in every kind of tail, and must not write
// outside the buffer.
TEST(ApplyKernels, FastMatchesScalarForEveryGain) {
  SCOPED_TRACE(std::string("fast kernel: ") + FastKernelName());
  std::mt19937 rng(12345);
  const size_t lengths[] = {0, 1, 2, 3, 15, 17, 31, 32, 33, 47, 49, 63, 65, 97, 3839, 3840, 3841};
  constexpr size_t kGuard = 40;
  std::vector<uint8_t> ref;
  std::vector<uint8_t> fast;
  for (int32_t q = 0; q <= 1024; ++q) {
    for (size_t len : lengths) {
      const size_t offset = (static_cast<size_t>(q) + len) % 32;
      ref.resize(offset + len + kGuard);
      FillRandom(rng, ref);
      fast = ref;
      ApplyScalar(ref.data() + offset, len, q);
      ApplyFast(fast.data() + offset, len, q);
      ASSERT_EQ(fast, ref) << "q=" << q << " len=" << len << " offset=" << offset;
    }
  }
}

TEST(ApplyKernels, ReferenceLeavesOddByteAndOutsideAlone) {
  std::vector<uint8_t> buf = {0x01, 0x00, 0x00, 0x80, 0x33, 0x44};
  ApplyScalar(buf.data(), 5, 512);  // 1 -> 2, -32768 saturates, 0x33 is a stray byte
  EXPECT_EQ(buf, (std::vector<uint8_t>{0x02, 0x00, 0x00, 0x80, 0x33, 0x44}));
}

}  // namespace
}  // namespace gain
