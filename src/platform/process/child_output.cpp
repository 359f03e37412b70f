/*
 * Collects a child's output through Drain and bounds how long its exit may take. AwaitExit leaves
 * killing and reaping to its caller, while ReapAfterGrace does both itself.
 */
#include "platform/process/child_output.h"

#include <poll.h>

namespace platform {

bool BoundedOutput::Took(size_t n) {
  // An exact fit is kept: with a limit of 10 and 8 bytes held, 2 more are taken, but 3 are refused
  // whole.
  if (text_.size() + n > limit_) return false;
  text_.append(buf_.data(), n);
  return true;
}

void ReadErrors(Child& child, OutputTail& tail, int maxReads) {
  if (child.ErrorsFd() < 0) return;
  Result<Drained> d = Drain(child.ErrorsFd(), tail, maxReads);
  if (d.ok() && *d == Drained::Ended) child.CloseErrors();
}

WaitResult AwaitExit(const Context& ctx, Child& child, OutputTail& errors) {
  const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
  for (bool exited = false; !exited;) {
    // Measured against the one fixed deadline in each round, so a child that keeps writing errors
    // cannot stretch its grace.
    const Duration left = deadline - std::chrono::steady_clock::now();
    pollfd fds[2] = {{child.Pidfd(), POLLIN, 0}, {child.ErrorsFd(), POLLIN, 0}};
    const WaitResult w = left > Duration::zero() ? WaitAny(ctx, fds, left) : WaitResult::Timeout;
    if (w != WaitResult::Ready) return w;
    if (fds[1].revents != 0) ReadErrors(child, errors);
    exited = fds[0].revents != 0;
  }
  // Its last words, if not read yet; a descendant holding the pipe cannot hold us.
  ReadErrors(child, errors, kUntilEmpty);
  return WaitResult::Ready;
}

Status ReapAfterGrace(const Context& ctx, Child& child) {
  if (child.Pidfd() >= 0 && WaitFd(ctx, child.Pidfd(), POLLIN, kExitGrace) != WaitResult::Ready) child.Kill();
  return child.Wait();
}

}  // namespace platform
