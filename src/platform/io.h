#pragma once
// Reading pipes under a cancellation context.

#include <cstddef>
#include <cstdint>
#include <span>

#include <sys/uio.h>

#include "platform/context.h"
#include "platform/error.h"

namespace platform {

// Reads what is there into the buffers in order, waiting only when nothing is: at
// least one byte, or 0 at the end of input. fd should be non-blocking, so a read
// that finds data costs one system call and no poll.
Result<size_t> ReadSome(const Context& ctx, int fd, std::span<const iovec> bufs);

}  // namespace platform
