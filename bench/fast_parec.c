/* A stand-in for parec that writes PCM as fast as the reader takes it: the same
 * 64 KiB of a nonzero s16le stereo ramp, over and over, until the reader goes away
 * or a signal ends it. Its arguments (the capture options) are ignored. */
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <unistd.h>

int main(void) {
  static int16_t buf[32768];
  for (int i = 0; i < 32768; i += 2) {
    buf[i] = (int16_t)(1000 + i);
    buf[i + 1] = (int16_t)(-1000 - i);
  }
  signal(SIGPIPE, SIG_DFL);
  for (;;) {
    const char *p = (const char *)buf;
    size_t left = sizeof buf;
    while (left > 0) {
      ssize_t n = write(STDOUT_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return 0;
      }
      p += n;
      left -= (size_t)n;
    }
  }
}
