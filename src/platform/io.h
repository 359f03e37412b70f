#pragma once
// Reading pipes under a cancellation context.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/context.h"
#include "platform/error.h"

namespace platform {

// Reads until buf is full or the input ends; returns how many bytes arrived (fewer
// than buf's size only at end of input). Errors: the context's error, or the
// system's read error. fd may be blocking or not.
Result<size_t> ReadFull(const Context& ctx, int fd, std::span<uint8_t> buf);

}  // namespace platform
