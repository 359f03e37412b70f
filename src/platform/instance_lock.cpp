#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/text.h"

namespace platform {
namespace {

// Whether pid is a live process of this user.
bool OwnLiveProcess(pid_t pid) {
  if (pid <= 0) return false;
  struct stat st {};
  return stat(fmt::format("/proc/{}", pid).c_str(), &st) == 0 && st.st_uid == getuid();
}

// ---- the lock file in the runtime folder ----

// The runtime folder, opened, when it can be trusted: a folder of this user that
// no one else may write (so no one else can make or swap the lock file in it).
// Empty Fd and no problem when the variable is unset.
Fd OpenRuntimeDir(std::string* problem) {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || *dir == '\0') return {};
  if (dir[0] != '/') {
    *problem = "not an absolute path";
    return {};
  }
  Fd fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    *problem = SysError("open", errno).Message();
    return {};
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    *problem = SysError("stat", errno).Message();
    return {};
  }
  if (st.st_uid != getuid()) {
    *problem = fmt::format("owned by uid {}, not by you (uid {})", st.st_uid, getuid());
    return {};
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *problem = fmt::format("others may write it (mode {:o})", st.st_mode & 07777);
    return {};
  }
  return fd;
}

// The holder of the locked file fd: named only when the kernel's lock table names
// it and it is a live process of ours.
pid_t LockFileHolder(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return 0;
  std::ifstream in("/proc/locks");
  if (!in) return 0;
  std::stringstream text;
  text << in.rdbuf();
  pid_t pid = FlockHolder(text.str(), major(st.st_dev), minor(st.st_dev), st.st_ino);
  return OwnLiveProcess(pid) ? pid : 0;
}

InstanceLock::Taken TakeFile(int dir, std::string_view name, std::string* problem) {
  InstanceLock::Taken out;
  const std::string file = fmt::format("{}.lock", name);
  Fd fd(openat(dir, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    *problem = SysError(file, errno).Message();
    return out;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != getuid()) {
    *problem = fmt::format("{} is not a file of yours", file);
    return out;
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      *problem = SysError(fmt::format("lock {}", file), errno).Message();
      return out;
    }
    out.busy = true;
    out.holder = LockFileHolder(fd.get());
    return out;
  }
  // The PID, for a person who looks; the check itself asks the kernel.
  const std::string pid = fmt::format("{}\n", getpid());
  if (ftruncate(fd.get(), 0) == 0) {
    [[maybe_unused]] ssize_t n = pwrite(fd.get(), pid.data(), pid.size(), 0);
  }
  out.lock.emplace(InstanceLock(std::move(fd)));
  return out;
}

// ---- the abstract socket ----

// The abstract name: a leading zero byte, then the text; no file is made.
socklen_t AbstractAddress(std::string_view name, sockaddr_un* sa) {
  const std::string text = fmt::format("{}-{}", name, getuid());
  std::memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  const size_t n = std::min(text.size(), sizeof sa->sun_path - 1);
  std::memcpy(sa->sun_path + 1, text.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// Who holds the name, asked of the kernel through a connection to its socket. A
// holder whose credentials cannot be learnt (it binds without listening, say) is
// no sender of ours, which always listens.
void AskHolder(const sockaddr_un& sa, socklen_t len, InstanceLock::Taken* out) {
  out->foreign = true;
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return;
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) return;
  ucred cred{};
  socklen_t clen = sizeof cred;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) return;
  if (cred.uid != getuid()) {
    out->foreignUid = cred.uid;
    return;
  }
  out->foreign = false;
  out->busy = true;
  // The credentials are those of the process that listened; a child that kept the
  // socket may outlive it, and its PID may since belong to another process.
  out->holder = OwnLiveProcess(cred.pid) ? cred.pid : 0;
}

InstanceLock::Taken TakeAbstract(std::string_view name) {
  InstanceLock::Taken out;
  sockaddr_un sa;
  const socklen_t len = AbstractAddress(name, &sa);
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    out.failure = SysError("lock socket", errno);
    return out;
  }
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    if (errno != EADDRINUSE) {
      out.failure = SysError("lock bind", errno);
      return out;
    }
    AskHolder(sa, len, &out);
    return out;
  }
  // Listening lets a later process ask who holds the name. Nobody accepts: each
  // asker's connection waits in the queue, which is long enough for any number of
  // attempts a person makes.
  if (listen(fd.get(), SOMAXCONN) != 0) {
    out.failure = SysError("lock listen", errno);
    return out;
  }
  out.lock.emplace(InstanceLock(std::move(fd)));
  return out;
}

}  // namespace

InstanceLock::Taken InstanceLock::Take(std::string_view name) {
  std::string problem;
  Fd dir = OpenRuntimeDir(&problem);
  if (dir.valid()) {
    Taken out = TakeFile(dir.get(), name, &problem);
    if (problem.empty()) return out;
  }
  Taken out = TakeAbstract(name);
  if (!problem.empty()) {
    const char* env = std::getenv("XDG_RUNTIME_DIR");
    out.runtimeDirProblem = fmt::format("{}: {}", env ? env : "", problem);
  }
  return out;
}

pid_t FlockHolder(std::string_view procLocks, unsigned devMajor, unsigned devMinor, unsigned long ino) {
  // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF"; a waiter's line has "->"
  // after the number and names no holder.
  const std::string file = fmt::format("{:02x}:{:02x}:{}", devMajor, devMinor, ino);
  for (std::string_view line : SplitLines(procLocks)) {
    std::vector<std::string_view> f = Fields(line);
    if (f.size() < 6 || f[1] != "FLOCK" || f[5] != file) continue;
    pid_t pid = 0;
    for (char c : f[4]) {
      if (c < '0' || c > '9' || pid > 1'000'000'000 / 10) return 0;
      pid = pid * 10 + (c - '0');
    }
    return pid;
  }
  return 0;
}

}  // namespace platform
