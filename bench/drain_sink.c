/* The receiving end of the throughput benchmark: binds 127.0.0.1 on a free port,
 * prints the port on stdout, then reads and discards everything (UDP datagrams in
 * batches, or one TCP connection after another) until SIGTERM or SIGINT. It then
 * prints the bytes it received. Usage: drain_sink udp|tcp */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static volatile sig_atomic_t stop;
static void on_signal(int sig) { (void)sig; stop = 1; }

int main(int argc, char **argv) {
  if (argc != 2 || (strcmp(argv[1], "udp") && strcmp(argv[1], "tcp"))) {
    fprintf(stderr, "usage: drain_sink udp|tcp\n");
    return 2;
  }
  int udp = strcmp(argv[1], "udp") == 0;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal; /* no SA_RESTART: a blocked receive returns EINTR */
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0) return perror("socket"), 1;
  int big = 16 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0) return perror("bind"), 1;
  if (!udp && listen(fd, 4) != 0) return perror("listen"), 1;
  getsockname(fd, (struct sockaddr *)&a, &alen);
  printf("%d\n", ntohs(a.sin_port));
  fflush(stdout);

  static char bufs[64][65536];
  unsigned long long total = 0;
  if (udp) {
    struct mmsghdr msgs[64];
    struct iovec iov[64];
    for (int i = 0; i < 64; i++) {
      iov[i].iov_base = bufs[i];
      iov[i].iov_len = sizeof bufs[i];
      memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop) {
      int n = recvmmsg(fd, msgs, 64, MSG_WAITFORONE, NULL);
      for (int i = 0; i < n; i++) total += msgs[i].msg_len;
    }
  } else {
    while (!stop) {
      int c = accept(fd, NULL, NULL);
      if (c < 0) {
        if (errno == EINTR) continue;
        return perror("accept"), 1;
      }
      while (!stop) {
        ssize_t n = read(c, bufs, sizeof bufs);
        if (n <= 0) break;
        total += (unsigned long long)n;
      }
      close(c);
    }
  }
  printf("%llu\n", total);
  return 0;
}
