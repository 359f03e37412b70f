#include "platform/net/presence_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace platform {
namespace {

sockaddr_in To(uint32_t addrNet, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addrNet;
  sa.sin_port = htons(port);
  return sa;
}

// A connection attempt's outcome that only a present host gives: its reset or its
// acceptance. An unreachable error is this host's own failure to reach it.
bool AnsweredBy(int err) { return err == 0 || err == ECONNREFUSED || err == ECONNRESET; }

// A ping socket connected to the host, or none where this process may not ping.
Fd ConnectedPing(uint32_t addrNet) {
  Fd icmp(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!icmp.valid()) return {};
  sockaddr_in sa = To(addrNet, 0);
  if (connect(icmp.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
  return icmp;
}

}  // namespace

PresenceProbe PresenceProbe::Open(uint32_t ipv4HostOrder, uint16_t tcpPort) {
  PresenceProbe p;
  p.tcpPort_ = tcpPort;
  p.addrNet_ = htonl(ipv4HostOrder);
  p.icmp_ = ConnectedPing(p.addrNet_);
  auto nb = NeighbourWatch::Open(ipv4HostOrder);
  if (nb.ok()) {
    p.neighbours_ = std::move(nb.value());
    p.neighbours_.AskNow();
  } else {
    p.neighbourProblem_ = nb.error().Message();
  }
  return p;
}

void PresenceProbe::Send() {
  tcp_.reset();
  // One packet a probe: the kind that answered last, or the other one after a probe
  // that went unanswered (a phone may drop one kind and answer the other).
  if (sent_ && !answeredSinceSend_ && icmp_.valid()) echoNext_ = !echoNext_;
  sent_ = true;
  answeredSinceSend_ = false;
  if (echoNext_ && SendEcho()) return;
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return;
  // Closing resets at once instead of lingering, should the host accept.
  linger now{1, 0};
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);

  sockaddr_in sa = To(addrNet_, tcpPort_);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 || errno == EINPROGRESS ||
      AnsweredBy(errno)) {
    // An attempt that ended at once (loopback) is read like any other: the socket
    // reports it as its pending error.
    tcp_ = std::move(fd);
    tcpSentAt_ = std::chrono::steady_clock::now();
  }
}

bool PresenceProbe::SendEcho() {
  EchoRequest& r = echoes_[nextEcho_];
  // Without a fresh random value an echo would prove nothing, so the SYN goes
  // instead. getrandom only refuses this early in boot, before any desktop session.
  if (getrandom(r.payload.data(), r.payload.size(), GRND_NONBLOCK) != ssize_t(r.payload.size())) return false;
  r.seq = ++echoSeq_;
  r.sentAt = std::chrono::steady_clock::now();
  r.answered = false;
  r.sent = true;
  nextEcho_ = (nextEcho_ + 1) % echoes_.size();
  const auto bytes = r.Bytes();  // the kernel sets the identifier and the checksum
  if (send(icmp_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT) < 0 && errno == ENETUNREACH) {
    // The connected socket keeps the source address it had, which this host may
    // have lost since (a new lease): a new one sends from the current address.
    Fd again = ConnectedPing(addrNet_);
    if (again.valid()) {
      icmp_ = std::move(again);
      (void)send(icmp_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT);
    }
  }
  return true;
}

PresenceProbe::News PresenceProbe::Take() {
  News news;
  if (tcp_.valid()) {
    pollfd p{tcp_.get(), POLLOUT, 0};
    if (poll(&p, 1, 0) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(tcp_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      // Our own request's answer: the kernel takes a reset only when it acknowledges
      // our SYN's sequence number, and an ICMP refusal only when it quotes it; an
      // acceptance completes our handshake. A host that did not see the SYN can forge
      // none of them.
      if (AnsweredBy(err)) {
        news.answered = true;
        news.by = "tcp";
      }
      tcp_.reset();
    } else if (std::chrono::steady_clock::now() - tcpSentAt_ >= AnswerWithin) {
      // Unanswered: dropped before the kernel would send the SYN again (after 1 s).
      tcp_.reset();
    }
  }
  if (icmp_.valid()) {
    // One byte more than a reply to our request, so a longer one shows as such.
    uint8_t buf[EchoRequest::Size + 1];
    const auto now = std::chrono::steady_clock::now();
    for (;;) {
      ssize_t n = recv(icmp_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      // The kernel hands this socket only replies from the host with its identifier,
      // which anyone on the network can learn; the reply must also give back one of
      // our requests.
      auto match = MatchEchoReply(std::span(buf, size_t(n)), echoes_, now, EchoAnswerWithin);
      if (!match) continue;
      echoes_[*match].answered = true;
      if (!news.answered) news.by = "icmp";
      news.answered = true;
    }
  }
  news.neighbour = neighbours_.Take();
  if (news.answered) answeredSinceSend_ = true;
  return news;
}

size_t PresenceProbe::PollFds(std::span<pollfd> out) const {
  size_t n = 0;
  auto add = [&](int fd, short events) {
    if (fd >= 0 && n < out.size()) out[n++] = pollfd{fd, events, 0};
  };
  add(tcp_.get(), POLLOUT);
  add(icmp_.get(), POLLIN);
  add(neighbours_.Descriptor(), POLLIN);
  return n;
}

Result<bool> PresenceProbe::WaitPresent(const Context& ctx, Duration timeout) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + timeout;
  auto nextProbe = Clock::now();
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    const auto now = Clock::now();
    if (now >= nextProbe) {
      Send();
      nextProbe = now + std::chrono::seconds(1);
    }
    News news = Take();
    // A reachable entry is the kernel's confirmation of our own traffic to the host
    // (see the header).
    if (news.answered || news.neighbour.reachable) return true;
    if (now >= end) return false;
    pollfd fds[MaxPollFds];
    const size_t n = PollFds(fds);
    auto until = std::min(end, nextProbe);
    if (tcp_.valid()) until = std::min(until, tcpSentAt_ + AnswerWithin);
    switch (WaitAny(ctx, std::span(fds, n), std::chrono::duration_cast<Duration>(until - now))) {
      case WaitResult::Canceled: return ctx.Err();
      case WaitResult::Error: return SysError("poll", errno);
      default: break;
    }
  }
}

}  // namespace platform
