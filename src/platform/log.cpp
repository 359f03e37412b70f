/*
 * Writes log text to one process-wide descriptor, stderr until SetLogFd changes it; Stamp adds the
 * local time and a newline, and WriteAll does the output.
 */
#include "platform/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>

namespace platform {
namespace {
std::atomic<int> g_fd{STDERR_FILENO};

std::string Stamp(std::string_view message) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  char head[32];
  size_t n = strftime(head, sizeof head, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(head, n);
  line.append(message);
  line.push_back('\n');
  return line;
}

void WriteAll(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  // Loaded once, so a line cut by partial writes finishes on the descriptor it began on.
  int fd = g_fd.load();
  while (left > 0) {
    ssize_t w = write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}
}  // namespace

void SetLogFd(int fd) { g_fd.store(fd); }

void LogLine(std::string_view message) { WriteAll(Stamp(message)); }

void LogRaw(std::string_view bytes) { WriteAll(bytes); }

bool LogIsTerminal() { return isatty(g_fd.load()) == 1; }

void FatalLine(std::string_view message) {
  WriteAll(Stamp(message));
  // _exit skips atexit handlers and static destructors, which other threads might still depend on.
  _exit(1);
}

}  // namespace platform
