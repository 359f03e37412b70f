// A receiver for bench/peers.sh: takes one sender's stream, stamps every packet's
// arrival and finds the clicks of the bench's click track in its samples.
//
// Usage: peer_recv MODE OUT [--port P] [--secs S] [--rate R] [--channels C]
//                  [--stall-at S --stall-for S] [--rcvbuf BYTES]
//   MODE  ours  UDP, our packets: "OCAU", big-endian sequence number, s16le PCM
//         raw   UDP, bare s16le PCM (parec | socat)
//         rtp   UDP, RTP with L16 (big-endian) PCM
//         tcp   TCP, our packets each behind a 2-byte big-endian length
//         pipe  bare s16le PCM on standard input (snapclient's file player)
//   OUT   where the records go, written when the receiver ends
//
// It binds 127.0.0.1 (port P, or one the system picks) and prints the port on a
// line of its own. It ends after S seconds (default 600), on SIGTERM or SIGINT, or
// at the end of a TCP stream or of its input. With --stall-at, a TCP receiver stops
// reading for --stall-for seconds once its first packet is that many seconds old,
// as a phone whose app stalls; --rcvbuf sets its socket's receive buffer, as an app
// that keeps its own buffer small.
//
// Records, one a line, times in nanoseconds of CLOCK_REALTIME:
//   p ARRIVAL SEQ FRAMES   a packet (SEQ -1 where the format has none); over UDP
//                          ARRIVAL is the kernel's stamp (SO_TIMESTAMPNS), elsewhere
//                          the time read right after the read that completed it
//   c ARRIVAL FRAME PEAK   a click: the arrival of the packet holding its first loud
//                          sample, that sample's index in the stream, and the burst's
//                          peak (the track codes the click's number in it)
//   s FROM TO              the stall
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stopping = 0;
void OnSignal(int) { stopping = 1; }

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "peer_recv: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// Finds click onsets in a stream of samples: a sample above the threshold after at
// least quietFrames below it. The peak is taken over the burst's first 10 ms.
class ClickFinder {
 public:
  ClickFinder(int rate, std::string& out) : rate_(rate), out_(out) {}
  // Takes frames of the first channel, already in host order.
  void Take(int64_t arrival, const int16_t* left, size_t stride, size_t frames) {
    for (size_t i = 0; i < frames; ++i, ++frame_) {
      int v = std::abs(int(left[i * stride]));
      if (measuring_ > 0) {
        if (v > peak_) peak_ = v;
        if (--measuring_ == 0) Emit();
      }
      if (v >= threshold) {
        if (quiet_ >= rate_ / 10 && measuring_ == 0) {
          onsetArrival_ = arrival;
          onsetFrame_ = frame_;
          peak_ = v;
          measuring_ = rate_ / 100;
        }
        quiet_ = 0;
      } else {
        ++quiet_;
      }
    }
  }
  int64_t Frames() const { return frame_; }

 private:
  static constexpr int threshold = 1500;
  void Emit() {
    char line[96];
    int n = std::snprintf(line, sizeof line, "c %lld %lld %d\n", (long long)onsetArrival_, (long long)onsetFrame_,
                          peak_);
    out_.append(line, size_t(n));
  }
  int rate_;
  std::string& out_;
  int64_t frame_ = 0;
  int64_t quiet_ = 0;
  int measuring_ = 0;
  int peak_ = 0;
  int64_t onsetArrival_ = 0;
  int64_t onsetFrame_ = 0;
};

struct Options {
  std::string mode, out;
  int port = 0;
  double secs = 600;
  int rate = 48000;
  int channels = 2;
  double stallAt = -1;
  double stallFor = 0;
  int rcvbuf = 0;
};

class Receiver {
 public:
  explicit Receiver(const Options& o) : o_(o), clicks_(o.rate, recs_) {
    recs_.reserve(1 << 20);
    samples_.resize(1 << 16);
  }

  void PacketRecord(int64_t arrival, long long seq, size_t frames) {
    char line[96];
    int n = std::snprintf(line, sizeof line, "p %lld %lld %zu\n", (long long)arrival, seq, frames);
    recs_.append(line, size_t(n));
  }

  // Little-endian interleaved samples straight from the packet.
  void PcmLE(int64_t arrival, const uint8_t* p, size_t bytes) {
    size_t frames = bytes / (2 * size_t(o_.channels));
    for (size_t i = 0; i < frames * o_.channels; ++i) samples_[i] = int16_t(p[2 * i] | (p[2 * i + 1] << 8));
    clicks_.Take(arrival, samples_.data(), size_t(o_.channels), frames);
  }
  void PcmBE(int64_t arrival, const uint8_t* p, size_t bytes) {
    size_t frames = bytes / (2 * size_t(o_.channels));
    for (size_t i = 0; i < frames * o_.channels; ++i) samples_[i] = int16_t((p[2 * i] << 8) | p[2 * i + 1]);
    clicks_.Take(arrival, samples_.data(), size_t(o_.channels), frames);
  }

  // One datagram; false when it is not of the mode's format.
  void Datagram(int64_t arrival, const uint8_t* p, size_t n) {
    const size_t frameBytes = 2 * size_t(o_.channels);
    if (o_.mode == "ours") {
      if (n < 8 || std::memcmp(p, "OCAU", 4) != 0) return;
      uint32_t seq = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
      PacketRecord(arrival, seq, (n - 8) / frameBytes);
      PcmLE(arrival, p + 8, n - 8);
    } else if (o_.mode == "raw") {
      // A datagram may end inside a frame: the rest comes with the next one.
      carry_.insert(carry_.end(), p, p + n);
      size_t whole = carry_.size() / frameBytes * frameBytes;
      PacketRecord(arrival, -1, n / frameBytes);
      PcmLE(arrival, carry_.data(), whole);
      carry_.erase(carry_.begin(), carry_.begin() + long(whole));
    } else {  // rtp
      if (n < 12 || (p[0] >> 6) != 2) return;
      size_t off = 12 + 4 * size_t(p[0] & 0x0f);
      if ((p[0] & 0x10) && n >= off + 4) off += 4 + 4 * size_t((p[off + 2] << 8) | p[off + 3]);
      if (off > n) return;
      size_t len = n - off;
      if ((p[0] & 0x20) && len > 0) len -= std::min<size_t>(len, p[n - 1]);  // padding
      uint16_t seq = uint16_t((p[2] << 8) | p[3]);
      PacketRecord(arrival, seq, len / frameBytes);
      PcmBE(arrival, p + off, len);
    }
  }

  void RunUdp() {
    int fd = BindSocket(SOCK_DGRAM);
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0) Die("SO_TIMESTAMPNS");
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);  // root only; else the default
    std::vector<uint8_t> buf(65536);
    alignas(cmsghdr) char control[256];
    const int64_t end = NowNs() + int64_t(o_.secs * 1e9);
    while (!stopping && NowNs() < end) {
      pollfd pfd{fd, POLLIN, 0};
      int r = poll(&pfd, 1, 200);
      if (r < 0 && errno != EINTR) Die("poll");
      if (r <= 0) continue;
      for (;;) {
        iovec iov{buf.data(), buf.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) break;
          if (errno == ECONNREFUSED) continue;
          Die("recvmsg");
        }
        int64_t arrival = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts;
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            arrival = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
          }
        }
        if (arrival == 0) arrival = NowNs();
        Datagram(arrival, buf.data(), size_t(n));
      }
    }
    close(fd);
  }

  void RunTcp() {
    int lfd = BindSocket(SOCK_STREAM);
    if (o_.rcvbuf > 0 && setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &o_.rcvbuf, sizeof o_.rcvbuf) != 0) Die("SO_RCVBUF");
    if (listen(lfd, 1) != 0) Die("listen");
    const int64_t end = NowNs() + int64_t(o_.secs * 1e9);
    int fd = -1;
    while (!stopping && NowNs() < end && fd < 0) {
      pollfd pfd{lfd, POLLIN, 0};
      if (poll(&pfd, 1, 200) > 0) fd = accept(lfd, nullptr, nullptr);
    }
    close(lfd);
    if (fd < 0) return;
    std::vector<uint8_t> buf(1 << 20);
    size_t have = 0;
    int64_t first = 0;
    bool stalled = false;
    while (!stopping && NowNs() < end) {
      if (o_.stallAt >= 0 && !stalled && first != 0 && NowNs() - first >= int64_t(o_.stallAt * 1e9)) {
        stalled = true;
        int64_t from = NowNs();
        int64_t until = from + int64_t(o_.stallFor * 1e9);
        while (!stopping && NowNs() < until) {
          int64_t left = until - NowNs();
          timespec ts{time_t(left / 1000000000), long(left % 1000000000)};
          nanosleep(&ts, nullptr);
        }
        char line[96];
        int n = std::snprintf(line, sizeof line, "s %lld %lld\n", (long long)from, (long long)NowNs());
        recs_.append(line, size_t(n));
      }
      pollfd pfd{fd, POLLIN, 0};
      int r = poll(&pfd, 1, 100);
      if (r < 0 && errno != EINTR) Die("poll");
      if (r <= 0) continue;
      ssize_t n = read(fd, buf.data() + have, buf.size() - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        Die("read");
      }
      if (n == 0) break;
      int64_t arrival = NowNs();
      if (first == 0) first = arrival;
      have += size_t(n);
      size_t at = 0;
      while (have - at >= 2) {
        size_t len = (size_t(buf[at]) << 8) | buf[at + 1];
        if (have - at < 2 + len) break;
        const uint8_t* p = buf.data() + at + 2;
        if (len >= 8 && std::memcmp(p, "OCAU", 4) == 0) {
          uint32_t seq = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
          PacketRecord(arrival, seq, (len - 8) / 4);
          PcmLE(arrival, p + 8, len - 8);
        }
        at += 2 + len;
      }
      std::memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
    }
    close(fd);
  }

  void RunPipe() {
    std::vector<uint8_t> buf(1 << 16);
    size_t have = 0;
    const size_t frameBytes = 2 * size_t(o_.channels);
    const int64_t end = NowNs() + int64_t(o_.secs * 1e9);
    while (!stopping && NowNs() < end) {
      pollfd pfd{0, POLLIN, 0};
      int r = poll(&pfd, 1, 200);
      if (r < 0 && errno != EINTR) Die("poll");
      if (r <= 0) continue;
      ssize_t n = read(0, buf.data() + have, buf.size() - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        Die("read");
      }
      if (n == 0) break;
      int64_t arrival = NowNs();
      have += size_t(n);
      size_t whole = have / frameBytes * frameBytes;
      PacketRecord(arrival, -1, whole / frameBytes);
      PcmLE(arrival, buf.data(), whole);
      std::memmove(buf.data(), buf.data() + whole, have - whole);
      have -= whole;
    }
  }

  void Write() const {
    FILE* f = std::fopen(o_.out.c_str(), "w");
    if (!f) Die("open output");
    std::fwrite(recs_.data(), 1, recs_.size(), f);
    std::fclose(f);
  }

 private:
  int BindSocket(int type) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) Die("socket");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(o_.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind");
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("%d\n", ntohs(a.sin_port));
    std::fflush(stdout);
    return fd;
  }

  const Options& o_;
  std::string recs_;
  ClickFinder clicks_;
  std::vector<int16_t> samples_;
  std::vector<uint8_t> carry_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: peer_recv ours|raw|rtp|tcp|pipe OUT [--port P] [--secs S] [--rate R] "
                         "[--channels C] [--stall-at S --stall-for S] [--rcvbuf BYTES]\n");
    return 2;
  }
  Options o;
  o.mode = argv[1];
  o.out = argv[2];
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--port") o.port = std::atoi(v);
    else if (k == "--secs") o.secs = std::atof(v);
    else if (k == "--rate") o.rate = std::atoi(v);
    else if (k == "--channels") o.channels = std::atoi(v);
    else if (k == "--stall-at") o.stallAt = std::atof(v);
    else if (k == "--stall-for") o.stallFor = std::atof(v);
    else if (k == "--rcvbuf") o.rcvbuf = std::atoi(v);
    else {
      std::fprintf(stderr, "peer_recv: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Receiver r(o);
  if (o.mode == "ours" || o.mode == "raw" || o.mode == "rtp") r.RunUdp();
  else if (o.mode == "tcp") r.RunTcp();
  else if (o.mode == "pipe") r.RunPipe();
  else {
    std::fprintf(stderr, "peer_recv: unknown mode %s\n", o.mode.c_str());
    return 2;
  }
  r.Write();
  return 0;
}
