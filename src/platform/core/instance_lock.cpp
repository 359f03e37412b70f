#include "platform/core/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/text/text.h"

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

// The process the kernel's lock table names as the holder of the locked file fd;
// 0 when no line does.
pid_t NamedHolder(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return 0;
  std::ifstream in("/proc/locks");
  if (!in) return 0;
  std::stringstream text;
  text << in.rdbuf();
  return FlockHolder(text.str(), major(st.st_dev), minor(st.st_dev), st.st_ino);
}

// The uid a live process runs as, when neither its real nor its effective uid is
// ours; empty when it is ours, gone, or hidden from us. Read from its status, which
// stays true for a process that made itself undumpable.
std::optional<uid_t> ForeignUid(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // "Uid:\treal\teffective\tsaved\tfilesystem"
    std::vector<std::string_view> f = Fields(line);
    if (f.size() < 3 || f[0] != "Uid:") continue;
    uid_t ids[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      if (std::from_chars(f[i + 1].data(), f[i + 1].data() + f[i + 1].size(), ids[i]).ec != std::errc{}) {
        return std::nullopt;
      }
    }
    if (ids[0] == getuid() || ids[1] == getuid()) return std::nullopt;
    return ids[1];
  }
  return std::nullopt;
}

// Whether the name file in dir still names the file that fd has open.
bool StillNamed(int dir, const std::string& file, int fd) {
  struct stat named {}, open {};
  return fstatat(dir, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// Replaces the lock file held, which a process of another user holds, with a new
// one of ours, locked. No other user may write the folder, so none can make or swap
// the new file, and its mode 0600 keeps them from opening it. Empty, with no problem,
// when a sender of ours replaced or took it first: then the caller asks again.
Fd ReplaceLockFile(int dir, const std::string& file, int held, std::string* problem) {
  if (!StillNamed(dir, file, held)) return {};
  if (unlinkat(dir, file.c_str(), 0) != 0 && errno != ENOENT) {
    *problem = SysError(fmt::format("remove {}", file), errno).Message();
    return {};
  }
  Fd fd(openat(dir, file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno != EEXIST) *problem = SysError(file, errno).Message();
    return {};
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
  // Another sender of ours that found the same holder may have replaced ours meanwhile.
  if (!StillNamed(dir, file, fd.get())) return {};
  return fd;
}

InstanceLock::Taken TakeFile(int dir, std::string_view name, std::string* problem) {
  const std::string file = fmt::format("{}.lock", name);
  for (int attempt = 0;; ++attempt) {
    InstanceLock::Taken out;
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
    // One left by an older version may let others open it, and so hold it.
    if ((st.st_mode & 077) != 0) (void)fchmod(fd.get(), 0600);
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) {
        *problem = SysError(fmt::format("lock {}", file), errno).Message();
        return out;
      }
      const pid_t named = NamedHolder(fd.get());
      // A holder of another user is no sender of ours (it opened a file that others
      // could read): it cannot keep ours from serving.
      const std::optional<uid_t> foreign = attempt == 0 ? ForeignUid(named) : std::nullopt;
      if (!foreign) {
        out.busy = true;
        out.holder = OwnLiveProcess(named) ? named : 0;
        return out;
      }
      fd = ReplaceLockFile(dir, file, fd.get(), problem);
      if (!problem->empty()) return out;
      if (!fd.valid()) continue;
      out.replacedHolderUid = foreign;
    }
    // The PID, for a person who looks; the check itself asks the kernel.
    const std::string pid = fmt::format("{}\n", getpid());
    if (ftruncate(fd.get(), 0) == 0) {
      [[maybe_unused]] ssize_t n = pwrite(fd.get(), pid.data(), pid.size(), 0);
    }
    out.lock.emplace(InstanceLock(std::move(fd)));
    return out;
  }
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
    if (problem.empty()) {
      out.lockFile = fmt::format("{}/{}.lock", std::getenv("XDG_RUNTIME_DIR"), name);
      return out;
    }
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
