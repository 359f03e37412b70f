#pragma once
// One holder at a time of a name, per user: an abstract Unix socket that only one
// process can bind. The kernel frees the name when the holder dies, however it dies,
// so no stale lock is ever left behind. A process that finds the name taken learns
// the holder's PID from the socket's credentials.

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "platform/error.h"
#include "platform/fd.h"

namespace platform {

class InstanceLock {
 public:
  struct Taken;
  // Takes name for this user (the user id is part of the socket's name).
  static Taken Take(std::string_view name);

  InstanceLock(InstanceLock&&) = default;
  InstanceLock& operator=(InstanceLock&&) = default;

 private:
  explicit InstanceLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

struct InstanceLock::Taken {
  std::optional<InstanceLock> lock;  // set when this process holds the name now
  bool busy = false;                 // another process holds it
  pid_t holder = 0;                  // that process, when it could be learnt
  Status failure;                    // neither: the lock could not be tried
};

}  // namespace platform
