/*
 * Runs a program as a child process and collects its exit. Start resolves the tool through PATH,
 * makes the pipes asked for, has Spawn create the process and returns a Child holding the pid, a
 * pidfd and our pipe ends. The reaped_ flag ties the rest together: Wait sets it, Kill does
 * nothing once it is set, and the destructor and move assignment kill and wait while it is clear.
 * WaitOrKill adds cancellation by polling the pidfd beside the context.
 */
#include "platform/process/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "platform/text/format.h"
#include "platform/process/spawner.h"
#include "platform/text/text.h"

extern char** environ;

namespace platform {
namespace {
// Called through syscall(2): the libc wrappers are missing or unusable from C++ on
// some systems.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdKill(int pidfd) { return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }
// A pipe to the child could not be made: callers report it apart from a failed start.
Error PipeError(int errnum) { return Error(SysError("pipe", errnum).Message(), ErrorKind::PipeBroken); }
}  // namespace

// Tries the PATH entries in order. An empty entry means the current directory, so "/usr/bin::/bin"
// tries /usr/bin, then ".", then /bin; an unset PATH tries only ".".
Result<std::string> LookPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  for (size_t start = 0;;) {
    size_t end = path.find(':', start);
    std::string_view entry = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::string dir = entry.empty() ? std::string(".") : std::string(entry);
    std::string candidate = dir + "/" + std::string(name);
    struct stat st {};
    // Directories usually carry the execute bit too, so they are ruled out first. AT_EACCESS tests
    // the effective user, as exec will.
    if (stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
      // A match through a relative entry ends the search with an error; later entries are not
      // tried.
      if (dir[0] != '/') {
        return Error(fmt::format("exec: \"{}\": cannot run executable found relative to current directory", name));
      }
      return candidate;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", name));
}

// The source is left marked as reaped, so its destructor neither kills nor waits for a process
// that now belongs to this object.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), pidfd_(std::move(o.pidfd_)), out_(std::move(o.out_)), err_(std::move(o.err_)), in_(std::move(o.in_)),
      reaped_(std::exchange(o.reaped_, true)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The child held so far is collected before its pid is overwritten; afterwards nothing could
    // reap it. This blocks until it has exited.
    if (!reaped_) {
      Kill();
      (void)Wait();
    }
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    in_ = std::move(o.in_);
    reaped_ = std::exchange(o.reaped_, true);
  }
  return *this;
}

Child::~Child() {
  if (!reaped_) {
    Kill();
    (void)Wait();
  }
}

void Child::Kill() {
  if (reaped_ || !pidfd_.valid()) return;
  PidfdKill(pidfd_.get());
}

// Blocks until the child exits, and succeeds only on exit status 0. It reads no pipes: a child
// stuck writing to a full one never exits, so large output must be drained first.
Status Child::Wait() {
  if (reaped_) return Error("wait: child already reaped");
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  // Set even when waitpid failed, so the destructor does not try again.
  reaped_ = true;
  pidfd_.reset();
  if (r < 0) return SysError("wait", errno);
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* d = sigdescr_np(sig);
    const std::string desc = LowerFirst(d ? d : std::to_string(sig));
    return Error("signal: " + desc);
  }
  return Error("wait: unknown child state");
}

namespace {

// The environment for a child: ours, with the entries of extra added, each
// replacing an inherited entry of the same name.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  // An entry without "=" is all name, since substr then takes the whole string.
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view name = nameOf(*e);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || nameOf(x) == name;
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

Result<Child> Child::Start(const Context& ctx, std::string_view tool, const std::vector<std::string>& args,
                           Output output) {
  return Start(ctx, tool, args, output, Input::Null);
}

Result<Child> Child::Start(const Context& ctx, std::string_view tool, const std::vector<std::string>& args,
                           Output output, Input input, const std::vector<std::string>& env) {
  if (ctx.Done()) return ctx.Err();
  auto path = LookPath(tool);
  if (!path.ok()) return path.error();

  Fd readEnd, writeEnd;
  if (output != Output::Discard) {
    int p[2];
    // Close-on-exec keeps these ends out of other programs started meanwhile; a stray copy of the
    // write end would hold off end of file for our reader.
    if (pipe2(p, O_CLOEXEC) != 0) return PipeError(errno);
    readEnd = Fd(p[0]);
    writeEnd = Fd(p[1]);
    // Our end only (the child's end is a separate open file and stays blocking).
    fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
  }
  Fd errRead, errWrite;
  if (output == Output::Separate) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return PipeError(errno);
    errRead = Fd(p[0]);
    errWrite = Fd(p[1]);
    fcntl(errRead.get(), F_SETFL, O_NONBLOCK);
  }
  Fd inRead, inWrite;
  if (input == Input::Pipe) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return PipeError(errno);
    inRead = Fd(p[0]);
    inWrite = Fd(p[1]);
  }

  std::vector<char*> argv;
  std::string argv0(tool);
  argv.push_back(argv0.data());
  // exec takes pointers to writable strings, so the arguments are copied. The vector must not grow
  // once the pointers are taken, and has to outlive Spawn.
  std::vector<std::string> copy(args);
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The inherited environment as it is, unless this child gets entries of its own.
  std::vector<std::string> envCopy;
  std::vector<char*> envp;
  if (!env.empty()) {
    envCopy = ChildEnvironment(env);
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  // Children are forked by the spawner thread only (spawner.h).
  SpawnPlan plan;
  plan.path = path->c_str();
  plan.argv = argv.data();
  plan.envp = env.empty() ? environ : envp.data();
  plan.in = input == Input::Pipe ? inRead.get() : -1;
  plan.out = writeEnd.get();
  // Combined sends both streams into one pipe, in the order they are written.
  plan.err = output == Output::Combined ? writeEnd.get() : output == Output::Separate ? errWrite.get() : -1;
  Result<pid_t> spawned = Spawn(plan);
  if (!spawned.ok()) return spawned.error();
  const pid_t pid = spawned.value();
  // Our copies of the child's ends must go: while we held a write end, reading the output would
  // never reach end of file.
  writeEnd.reset();
  errWrite.reset();
  inRead.reset();

  int pfd = PidfdOpen(pid);
  if (pfd < 0) {
    // Cannot happen for our own unreaped child; reap it rather than leak it.
    int err = errno;
    ::kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
    return SysError("pidfd_open", err);
  }
  Child c(pid, Fd(pfd), std::move(readEnd));
  c.in_ = std::move(inWrite);
  c.err_ = std::move(errRead);
  // From here the destructor is responsible for the process.
  c.reaped_ = false;
  return c;
}

// A pidfd becomes readable when its process exits, so after Ready the final Wait returns at once.
// On cancellation the result is still the child's own status, normally the kill signal, not the
// context's error.
Status WaitOrKill(const Context& ctx, Child& child) {
  if (child.Pidfd() < 0) return child.Wait();
  pollfd exit{child.Pidfd(), POLLIN, 0};
  // Cancelled, or the wait itself failed: kill so that wait cannot block for ever.
  if (WaitAny(ctx, {&exit, 1}, Duration(-1)) != WaitResult::Ready) child.Kill();
  return child.Wait();
}

}  // namespace platform
