#include "platform/process/spawner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace platform {
namespace {

// A descriptor at 3 or above, close-on-exec, so moving the child's three standard
// descriptors into place never overwrites one that is still to be moved.
int MoveAboveStdio(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// Marks every descriptor above the standard three close-on-exec, so the child gets
// its pipes (already at 0-2) and nothing the sender was started with or opened.
// Close-on-exec rather than a close: the failure report must stay open until exec.
// close_range came with Linux 5.11 (CLOSE_RANGE_CLOEXEC); without it, each
// descriptor below the open-files limit is marked in turn.
void KeepOnlyStdio() {
#if defined(SYS_close_range)
  constexpr unsigned int kCloexec = 1U << 2;  // CLOSE_RANGE_CLOEXEC, absent from older headers
  if (syscall(SYS_close_range, 3U, ~0U, kCloexec) == 0) return;
#endif
  rlimit lim{};
  long last = 1024;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) last = static_cast<long>(lim.rlim_cur);
  for (long fd = 3; fd < last; ++fd) {
    int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

// The child's report of a failure: its errno on report (close-on-exec, so a
// successful exec closes it unwritten).
[[noreturn]] void failTo(int report) {
  int e = errno;
  [[maybe_unused]] ssize_t n = write(report, &e, sizeof e);
  _exit(127);
}

// The child between fork and exec: async-signal-safe calls only.
[[noreturn]] void childSide(const SpawnPlan& plan, pid_t parent, int report) {
  auto fail = [report] { failTo(report); };
  // SIGKILL when the spawner thread, and so the process, is gone. The parent may
  // have died before the request took: then the child was adopted already.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  if (getppid() != parent) _exit(127);

  int fds[3];
  const int from[3] = {plan.in, plan.out, plan.err};
  for (int i = 0; i < 3; ++i) {
    int fd = from[i] >= 0 ? from[i] : open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (fd < 0) fail();
    fds[i] = MoveAboveStdio(fd);
    if (fds[i] < 0) fail();
  }
  for (int i = 0; i < 3; ++i) {
    if (dup2(fds[i], i) < 0) fail();  // the copy at i is not close-on-exec
  }
  KeepOnlyStdio();
  // The handlers this process installs, and a SIGPIPE it ignores, are not the
  // child's; the spawner thread blocks every signal, and the child must not.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  execve(plan.path, plan.argv, plan.envp);
  failTo(report);
}

// Runs one request on the spawner thread: the PID, or the errno of the failure.
Result<pid_t> ForkExec(const SpawnPlan& plan) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return SysError(fmt::format("fork/exec {}", plan.path), errno);
  // Kept off the standard descriptors, which the child replaces.
  int readEnd = MoveAboveStdio(p[0]);
  int writeEnd = MoveAboveStdio(p[1]);
  close(p[0]);
  close(p[1]);
  if (readEnd < 0 || writeEnd < 0) {
    int e = errno;
    if (readEnd >= 0) close(readEnd);
    if (writeEnd >= 0) close(writeEnd);
    return SysError(fmt::format("fork/exec {}", plan.path), e);
  }

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) childSide(plan, parent, writeEnd);
  const int forkErr = errno;
  close(writeEnd);
  if (pid < 0) {
    close(readEnd);
    return SysError(fmt::format("fork/exec {}", plan.path), forkErr);
  }
  // The pipe ends with the exec (close-on-exec) or carries the child's errno.
  int childErr = 0;
  ssize_t n;
  do {
    n = read(readEnd, &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  close(readEnd);
  if (n == 0) return pid;
  int st;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return SysError(fmt::format("fork/exec {}", plan.path), n == sizeof childErr ? childErr : EIO);
}

class Spawner {
 public:
  Spawner() : thread_([this] { Loop(); }) {}

  Result<pid_t> Fork(const SpawnPlan& plan) {
    Request r{plan, std::nullopt};
    std::unique_lock lock(mu_);
    queue_.push_back(&r);
    work_.notify_one();
    done_.wait(lock, [&] { return r.result.has_value(); });
    return std::move(*r.result);
  }

 private:
  struct Request {
    const SpawnPlan& plan;
    std::optional<Result<pid_t>> result;
  };

  void Loop() {
    // Signals are for the other threads; a fork here is never interrupted.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !queue_.empty(); });
      Request* r = queue_.front();
      queue_.pop_front();
      lock.unlock();
      Result<pid_t> res = ForkExec(r->plan);
      lock.lock();
      r->result.emplace(std::move(res));
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Request*> queue_;
  std::thread thread_;  // last: it starts once the rest is built
};

}  // namespace

Result<pid_t> Spawn(const SpawnPlan& plan) {
  // Made once and never destroyed: its thread must live as long as the process,
  // since the children's death signal is tied to it.
  static Spawner* const spawner = new Spawner;
  return spawner->Fork(plan);
}

}  // namespace platform
