#pragma once
// A sender killed outright (kill -9) leaves its adb forward behind. Serve mode,
// holding the one-sender lock, removes a forward of its USB port at start: no other
// sender of this user serves, so no one else uses it.

#include <cstdint>

#include "platform/core/context.h"

namespace sender {

// Removes every forward of port that `adb forward --list` shows, saying so in one
// line. Nothing when adb fails or lists none.
void RemoveStaleForwards(const platform::Context& ctx, int64_t port);

}  // namespace sender
