// The fast scaling kernel against the reference loop on arbitrary bytes and gain.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gain/apply.h"
#include "gain/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) {
    return 0;
  }
  // First two bytes: the gain (0..1024) and the misalignment; the rest is the buffer.
  const int32_t q = ((data[0] << 8) | data[1]) % (gain::maxVol + 1);
  const size_t offset = data[1] % 32;
  const size_t len = size - 2;
  std::vector<uint8_t> ref(offset + len + 16, 0xA5);
  std::memcpy(ref.data() + offset, data + 2, len);
  std::vector<uint8_t> fast = ref;
  gain::ApplyScalar(ref.data() + offset, len, q);
  gain::ApplyFast(fast.data() + offset, len, q);
  if (ref != fast) {
    __builtin_trap();
  }
  return 0;
}
