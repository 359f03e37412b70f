#pragma once
// Reading pipes under a cancellation context.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <sys/uio.h>

#include "platform/context.h"
#include "platform/error.h"

namespace platform {

// Reads what is there into the buffers in order, waiting only when nothing is: at
// least one byte, or 0 at the end of input. fd should be non-blocking, so a read
// that finds data costs one system call and no poll.
Result<size_t> ReadSome(const Context& ctx, int fd, std::span<const iovec> bufs);

// One read that does not wait on a non-blocking fd: the bytes read (at least one),
// 0 at the end of input, or nullopt when nothing is there yet. For a caller that
// polls fd beside other descriptors of its own. Interrupted reads are retried.
Result<std::optional<size_t>> ReadNow(int fd, std::span<const iovec> bufs);
Result<std::optional<size_t>> ReadNow(int fd, std::span<char> buf);

}  // namespace platform
