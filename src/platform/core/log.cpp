#include "platform/core/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/text/text.h"

namespace platform {
namespace {
std::atomic<int> g_fd{STDERR_FILENO};
std::atomic<bool> g_broken{false};
std::atomic<void (*)()> g_onBroken{nullptr};

void NoteBroken() {
  if (g_broken.exchange(true)) return;
  if (auto fn = g_onBroken.load()) fn();
}

// systemd names the journal stream it gave a service as "DEVICE:INODE" in
// JOURNAL_STREAM; the variable is inherited, so only a matching standard error counts.
bool StderrIsJournal() {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr) return false;
  uintmax_t dev = 0, ino = 0;
  char extra = 0;
  if (std::sscanf(env, "%ju:%ju%c", &dev, &ino, &extra) != 2) return false;
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == dev && static_cast<uintmax_t>(st.st_ino) == ino;
}

// Outside text (a child's output, a serial, a name) may span lines or carry
// terminal controls; every event stays one line. The journal stamps lines itself.
std::string Stamp(std::string_view message) {
  static const bool journal = StderrIsJournal();
  std::string text = OneLine(message);
  if (journal && g_fd.load() == STDERR_FILENO) {
    text.push_back('\n');
    return text;
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  char head[32];
  size_t n = strftime(head, sizeof head, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(head, n);
  line.append(text);
  line.push_back('\n');
  return line;
}

void WriteAll(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  int fd = g_fd.load();
  while (left > 0) {
    ssize_t w = write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) NoteBroken();
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}
}  // namespace

void SetLogFd(int fd) { g_fd.store(fd); }

bool LogBroken() { return g_broken.load(); }

void OnLogBroken(void (*fn)()) { g_onBroken.store(fn); }

void LogLine(std::string_view message) { WriteAll(Stamp(message)); }

void LogRaw(std::string_view bytes) { WriteAll(bytes); }

bool LogIsTerminal() { return isatty(g_fd.load()) == 1; }

void FatalLine(std::string_view message) {
  WriteAll(Stamp(message));
  _exit(1);
}

}  // namespace platform
