#pragma once
// Durations as written on the command line: 250ms, 1.5s, 1m30s, -2h, .5us.

#include <string_view>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace cli {

// One or more decimal numbers, each with an optional fraction and a unit (ns, us,
// µs, μs, ms, s, m, h), after an optional sign; a lone 0 (signed or not) is zero.
// Values beyond the signed 64-bit nanosecond range are errors, except that the
// most negative one is reachable.
platform::Result<platform::Duration> ParseDuration(std::string_view s);

}  // namespace cli
