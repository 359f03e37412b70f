#pragma once
// Child processes of outside tools: found on PATH, started with an argument list and
// no shell, standard input on /dev/null, tied to a cancellation context. A child is
// not started once its context has ended, is killed (SIGKILL) when the context ends
// while something waits on it, and is always reaped. Signals go through a pidfd,
// so no signal can ever reach a PID that was already reaped and reused. Every child
// is forked by the one spawner thread (spawner.h) and dies with this process, even
// one killed with SIGKILL.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/fd.h"

namespace platform {

// Looks name up in the directories of PATH, in order, at every call. The first
// executable regular file decides; one found through a relative entry (an empty
// entry means ".") counts as not found. Returns the path, or the start error text
// (exec: "name": executable file not found in $PATH).
Result<std::string> LookPath(std::string_view name);

// Where a child's standard output and error go.
enum class Output {
  Discard,   // both to /dev/null
  Stdout,    // stdout to a pipe, stderr to /dev/null
  Combined,  // stdout and stderr to one pipe, in the order written
  Separate,  // stdout to one pipe, stderr to another (Child::ErrorsFd)
};

// Where a child's standard input comes from.
enum class Input {
  Null,  // /dev/null
  Pipe,  // a pipe whose write end the parent holds (Child::InputFd)
};

class Child {
 public:
  // Starts tool with args under ctx. Errors: the context's error when ctx has ended,
  // else the lookup or spawn failure.
  static Result<Child> Start(const Context& ctx, std::string_view tool, const std::vector<std::string>& args,
                             Output output);
  // The same with the standard input chosen, and env: "NAME=value" entries that
  // this child alone gets on top of the inherited environment (a name given there
  // replaces the inherited one).
  static Result<Child> Start(const Context& ctx, std::string_view tool, const std::vector<std::string>& args,
                             Output output, Input input, const std::vector<std::string>& env = {});

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills and reaps a child that was not waited for.
  ~Child();

  // Read end of the output pipe (Output::Stdout, Combined or Separate), else -1.
  // Our ends of the pipes are non-blocking: a read takes what is there, and waits
  // poll them beside the context.
  int OutputFd() const { return out_.get(); }
  // Closes the read end of the pipe.
  void CloseOutput() { out_.reset(); }
  // Read end of the standard error pipe (Output::Separate), else -1.
  int ErrorsFd() const { return err_.get(); }
  // Closes the read end of the standard error pipe.
  void CloseErrors() { err_.reset(); }
  // Write end of the input pipe (Input::Pipe), else -1. A write after the child
  // has closed its end raises SIGPIPE unless the process ignores it.
  int InputFd() const { return in_.get(); }
  // Closes the write end: the child reads end of input.
  void CloseInput() { in_.reset(); }
  // Descriptor that becomes readable when the child has exited.
  int Pidfd() const { return pidfd_.get(); }
  pid_t Pid() const { return pid_; }

  // Sends SIGKILL unless the child was already reaped; the result is ignored.
  void Kill();
  // Waits for the child to exit and reaps it: no error for exit status 0, else
  // "exit status N" or "signal: killed". Not cancellable: kill first to bound it.
  Status Wait();

 private:
  Child(pid_t pid, Fd pidfd, Fd out) : pid_(pid), pidfd_(std::move(pidfd)), out_(std::move(out)) {}
  pid_t pid_ = -1;
  Fd pidfd_;
  Fd out_;
  Fd err_;
  Fd in_;
  bool reaped_ = true;
};

// Waits for child to exit, killing it when ctx ends first, and reaps it. The result
// is that of Child::Wait ("signal: killed" after a kill).
Status WaitOrKill(const Context& ctx, Child& child);

}  // namespace platform
