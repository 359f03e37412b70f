#pragma once
// One holder at a time of a name, per user. Only the user's own processes can hold
// it, and a holder is named only when it is one of them and holds it now:
//  - a lock file in the user's runtime folder ($XDG_RUNTIME_DIR, trusted only when
//    it is a folder the user owns that nobody else may write), mode 0600, taken with
//    flock; the kernel's lock table (/proc/locks) tells which process holds it. A
//    holder of another user (of a file an older version left readable) is no sender
//    of ours: the file is replaced by a new one;
//  - elsewhere, an abstract Unix socket. Its name has no permissions, so anyone may
//    bind it: a holder counts only when its credentials (SO_PEERCRED) carry our uid.
// The kernel frees either when the holder dies, however it dies, so no stale lock
// is ever left behind.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/fd.h"

namespace platform {

class InstanceLock {
 public:
  struct Taken;
  // Takes name for this user: name.lock in the runtime folder, else the abstract
  // socket name-UID.
  static Taken Take(std::string_view name);

  // Holds what fd holds (a locked file or a bound socket) until destroyed.
  explicit InstanceLock(Fd fd) : fd_(std::move(fd)) {}
  InstanceLock(InstanceLock&&) = default;
  InstanceLock& operator=(InstanceLock&&) = default;

 private:
  Fd fd_;
};

struct InstanceLock::Taken {
  std::optional<InstanceLock> lock;  // set when this process holds the name now
  bool busy = false;                 // another process of this user holds it
  pid_t holder = 0;                  // that process, when it is a live one of ours holding it; else 0
  // The abstract name is held by a process that is not ours: its uid, when the
  // kernel told it. Then nothing is held, and busy is false.
  bool foreign = false;
  std::optional<uid_t> foreignUid;
  // The lock file was held by a process of this uid, not ours: it was removed and
  // made anew, and lock holds the new one.
  std::optional<uid_t> replacedHolderUid;
  std::string lockFile;  // the lock file's path, when the runtime folder holds it
  // Why $XDG_RUNTIME_DIR, though set, was not used; empty when it was or is unset.
  std::string runtimeDirProblem;
  Status failure;  // neither held nor busy nor foreign: the lock could not be tried
};

// The PID that holds the flock on the file dev:ino (st_dev split by major and
// minor), read from the text of /proc/locks; 0 when no line says so.
pid_t FlockHolder(std::string_view procLocks, unsigned devMajor, unsigned devMinor, unsigned long ino);

}  // namespace platform
