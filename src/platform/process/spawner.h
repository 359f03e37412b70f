#pragma once
// Every child of the program is forked by one thread that lives as long as the
// process. A child asks the kernel for SIGKILL when its parent dies
// (PR_SET_PDEATHSIG), and the kernel means the thread that forked it: a child forked
// by a short-lived thread would be killed when that thread ends, and one forked by
// no long-lived thread would outlive a sender killed with SIGKILL. Children forked
// here die with the process, whatever ends it; the clean shutdown still kills and
// reaps them first.

#include <sys/types.h>

#include "platform/core/error.h"

namespace platform {

// What the child does between fork and exec, all prepared by the caller: the child
// makes only async-signal-safe calls.
struct SpawnPlan {
  const char* path = nullptr;  // absolute, already looked up
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // The descriptors that become the child's standard input, output and error;
  // -1 means /dev/null. The same descriptor may serve twice.
  int in = -1;
  int out = -1;
  int err = -1;
};

// Forks and execs plan on the spawner thread (started on first use) and returns the
// child's PID once the exec has succeeded. Errors: the fork or exec failure
// ("fork/exec /path: ...").
Result<pid_t> Spawn(const SpawnPlan& plan);

}  // namespace platform
