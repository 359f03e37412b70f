#pragma once
// Durations: signed 64-bit counts of nanoseconds.

#include <chrono>

namespace platform {

using Duration = std::chrono::nanoseconds;

}  // namespace platform
