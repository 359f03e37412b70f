#pragma once
// Reading pipes without waiting; the waits are the caller's (WaitAny beside the
// context), and child_output.h holds the read loop for a child's output.

#include <cstddef>
#include <optional>
#include <span>

#include <sys/uio.h>

#include "platform/core/error.h"

namespace platform {

// One read that does not wait on a non-blocking fd: the bytes read (at least one),
// 0 at the end of input, or nullopt when nothing is there yet. For a caller that
// polls fd beside other descriptors of its own. Interrupted reads are retried.
Result<std::optional<size_t>> ReadNow(int fd, std::span<const iovec> bufs);
Result<std::optional<size_t>> ReadNow(int fd, std::span<char> buf);

}  // namespace platform
