#include "platform/process/run.h"

#include <poll.h>

#include <fmt/format.h>

#include "platform/process/child_output.h"
#include "platform/text/format.h"
#include "platform/text/text.h"

namespace platform {

Finished Run(const Context& ctx, std::string_view tool, const std::vector<std::string>& args, Output output,
             const std::vector<std::string>& env, Duration deadline) {
  Finished f;
  auto started = Child::Start(ctx, tool, args, output, Input::Null, env);
  if (!started.ok()) {
    f.status = started.error();
    return f;
  }
  Child& child = started.value();
  const bool bounded = deadline.count() >= 0;
  const auto due = std::chrono::steady_clock::now() + (bounded ? deadline : Duration(0));

  bool exited = false;
  bool killed = false;
  std::optional<Error> cut;  // why the run was ended early, when it was
  BoundedOutput kept(kRunOutputLimit);
  OutputTail errors;
  auto endEarly = [&](Error why) {
    if (!cut) cut = std::move(why);
    child.Kill();
    killed = true;
  };
  // Reads the output pipe and closes it at its end, or once it passed the limit:
  // a child that never stops writing cannot hold us here.
  auto readOutput = [&](int maxReads) {
    if (child.OutputFd() < 0) return;
    Result<Drained> d = Drain(child.OutputFd(), kept, maxReads);
    if (!d.ok() || *d == Drained::Empty) return;
    if (*d == Drained::Refused) {
      endEarly(Error(fmt::format("more than {} KiB of output; killed", kRunOutputLimit / 1024), ErrorKind::Invalid));
    }
    child.CloseOutput();
  };

  // Cancellation and the deadline are watched until the kill; after it only the
  // exit and the pipes.
  while (!exited) {
    // A closed pipe has descriptor -1, which poll skips.
    pollfd fds[3] = {{child.Pidfd(), POLLIN, 0}, {child.OutputFd(), POLLIN, 0}, {child.ErrorsFd(), POLLIN, 0}};
    Duration left(-1);
    if (bounded && !killed) left = std::max(Duration(0), std::chrono::duration_cast<Duration>(due - std::chrono::steady_clock::now()));
    WaitResult w = WaitAny(killed ? Context::Never() : ctx, {fds, 3}, left);
    if (w == WaitResult::Error) {
      // A wait that failed cannot tell us when the child ends: end it, and reap below.
      child.Kill();
      break;
    }
    if (w == WaitResult::Canceled) {
      child.Kill();
      killed = true;
      continue;
    }
    if (w == WaitResult::Timeout) {
      endEarly(Error(fmt::format("no answer within {}; killed", FormatDuration(deadline)), ErrorKind::Timeout));
      continue;
    }
    if (fds[1].revents != 0) readOutput(kReadsPerDrain);
    if (fds[2].revents != 0) ReadErrors(child, errors);
    if (fds[0].revents != 0) exited = true;
  }
  // What the child wrote just before it exited is still in the pipes. A descendant
  // that kept a pipe open must not hold us, so read only what is there now.
  readOutput(kUntilEmpty);
  ReadErrors(child, errors, kUntilEmpty);
  f.output = std::move(kept).Take();
  f.status = child.Wait();
  if (cut) f.status = *cut;
  f.errorLine = errors.LastLine();
  return f;
}

}  // namespace platform
