#pragma once
// Scaling kernels for 16-bit little-endian PCM in Q8 fixed point.
//
// Every kernel computes, for each whole 16-bit word of the buffer, the sample times q
// shifted right arithmetically by 8 and saturated to 16 bits; a trailing odd byte is
// left as it is. ApplyScalar is the reference definition; the others must match it
// bit for bit. Buffers need no alignment.

#include <cstddef>
#include <cstdint>

namespace gain {

// The range a scaled sample is saturated to.
inline constexpr int32_t int16Max = 32767;
inline constexpr int32_t int16Min = -32768;

// The reference loop. q must lie in 0..1024 (so the 32-bit product cannot overflow).
void ApplyScalar(uint8_t* buf, size_t len, int32_t q);

// The fastest kernel this CPU runs, picked once at first use.
void ApplyFast(uint8_t* buf, size_t len, int32_t q);

// Name of the kernel ApplyFast uses ("avx2" or "scalar"), for tests and benchmarks.
const char* FastKernelName();

}  // namespace gain
