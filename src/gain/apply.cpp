#include "gain/apply.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORVALCAST_GAIN_X86 1
#endif

namespace gain {

void ApplyScalar(uint8_t* buf, size_t len, int32_t q) {
  const size_t n = len & ~size_t{1};
  for (size_t i = 0; i < n; i += 2) {
    const auto s = static_cast<int16_t>(static_cast<uint16_t>(buf[i] | (buf[i + 1] << 8)));
    int32_t r = (int32_t{s} * q) >> 8;
    if (r > int16Max) {
      r = int16Max;
    } else if (r < int16Min) {
      r = int16Min;
    }
    const auto w = static_cast<uint16_t>(r);
    buf[i] = static_cast<uint8_t>(w);
    buf[i + 1] = static_cast<uint8_t>(w >> 8);
  }
}

namespace {

using Kernel = void (*)(uint8_t*, size_t, int32_t);

#ifdef ORVALCAST_GAIN_X86
// 16 samples a step: the 32-bit products come from the low and high halves of the
// 16-bit multiply, interleaved back into 32-bit lanes, shifted, and packed with
// signed saturation (which is exactly the clamp to the 16-bit range). Unpack and pack
// both work within 128-bit lanes, so the samples come back in their own order.
__attribute__((target("avx2"))) void ApplyAvx2(uint8_t* buf, size_t len, int32_t q) {
  const size_t n = len & ~size_t{1};
  const __m256i vq = _mm256_set1_epi16(static_cast<int16_t>(q));
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    auto* p = reinterpret_cast<__m256i*>(buf + i);
    const __m256i s = _mm256_loadu_si256(p);
    const __m256i lo = _mm256_mullo_epi16(s, vq);
    const __m256i hi = _mm256_mulhi_epi16(s, vq);
    const __m256i a = _mm256_srai_epi32(_mm256_unpacklo_epi16(lo, hi), 8);
    const __m256i b = _mm256_srai_epi32(_mm256_unpackhi_epi16(lo, hi), 8);
    _mm256_storeu_si256(p, _mm256_packs_epi32(a, b));
  }
  if (i + 16 <= n) {
    auto* p = reinterpret_cast<__m128i*>(buf + i);
    const __m128i vq128 = _mm256_castsi256_si128(vq);
    const __m128i s = _mm_loadu_si128(p);
    const __m128i lo = _mm_mullo_epi16(s, vq128);
    const __m128i hi = _mm_mulhi_epi16(s, vq128);
    const __m128i a = _mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), 8);
    const __m128i b = _mm_srai_epi32(_mm_unpackhi_epi16(lo, hi), 8);
    _mm_storeu_si128(p, _mm_packs_epi32(a, b));
    i += 16;
  }
  ApplyScalar(buf + i, len - i, q);
}
#endif

struct Choice {
  Kernel fn;
  const char* name;
};

Choice Choose() {
#ifdef ORVALCAST_GAIN_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) {
    return {ApplyAvx2, "avx2"};
  }
#endif
  return {ApplyScalar, "scalar"};
}

const Choice& Chosen() {
  static const Choice c = Choose();
  return c;
}

}  // namespace

void ApplyFast(uint8_t* buf, size_t len, int32_t q) { Chosen().fn(buf, len, q); }

const char* FastKernelName() { return Chosen().name; }

}  // namespace gain
