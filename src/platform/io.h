#pragma once
// Reading pipes under a cancellation context.

#include <cstddef>
#include <cstdint>
#include <span>

#include <sys/uio.h>

#include "platform/context.h"
#include "platform/error.h"

namespace platform {

// Reads until buf is full or the input ends; returns how many bytes arrived (fewer
// than buf's size only at end of input). Errors: the context's error, or the
// system's read error. fd may be blocking or not.
Result<size_t> ReadFull(const Context& ctx, int fd, std::span<uint8_t> buf);

// Reads what is there into the buffers in order, waiting only when nothing is: at
// least one byte, or 0 at the end of input. fd should be non-blocking, so a read
// that finds data costs one system call and no poll.
Result<size_t> ReadSome(const Context& ctx, int fd, std::span<const iovec> bufs);

}  // namespace platform
