/*
 * Turns host:port text into socket addresses, opens and drives UDP and TCP sockets on them, and
 * lists the machine's interfaces. Text is split, tried as a literal address, and handed to the
 * asynchronous resolver only when it turns out to be a name; TCP dialing then walks the resulting
 * list. IPv4 addresses and groups passed as numbers are in host byte order and are swapped where a
 * kernel structure is filled or read. Receives wait for the descriptor together with a Context,
 * make a non-blocking call, and wait again if the readiness came to nothing.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/format.h"
#include "platform/text.h"
#include "platform/wakeup.h"

namespace platform {

// ---- Address ----

Address Address::IPv4(uint32_t hostOrderAddr, uint16_t port) {
  Address a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.ss_);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(hostOrderAddr);
  in->sin_port = htons(port);
  a.len_ = sizeof(sockaddr_in);
  return a;
}

// A length larger than the storage is clipped, so the copy cannot run past ss_, and len_ records
// the clipped size.
Address Address::FromSockaddr(const sockaddr* sa, socklen_t len) {
  Address a;
  if (len > sizeof a.ss_) len = sizeof a.ss_;
  std::memcpy(&a.ss_, sa, len);
  a.len_ = len;
  return a;
}

uint32_t Address::IPv4HostOrder() const {
  if (IsIPv4()) return ntohl(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr.s_addr);
  if (IsIPv6()) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss_);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      uint32_t v;
      std::memcpy(&v, &in6->sin6_addr.s6_addr[12], 4);
      return ntohl(v);
    }
  }
  return 0;
}

uint16_t Address::Port() const {
  if (IsIPv4()) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_port);
  if (IsIPv6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_port);
  return 0;
}

std::string Address::IP() const {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (IsIPv4()) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (IsIPv6()) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss_);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    std::string ip = buf;
    // A link-local address is usable only together with its interface, so the scope is kept, as in
    // fe80::1%eth0. If the interface has gone and its index no longer has a name, the bare number
    // is written instead.
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      ip += "%";
      ip += if_indextoname(in6->sin6_scope_id, name) ? name : std::to_string(in6->sin6_scope_id);
    }
    return ip;
  }
  return "<nil>";
}

std::string Address::ToString() const {
  // The brackets keep the port apart from the address's own colons, in the form SplitHostPort
  // accepts.
  if (IsIPv6()) return fmt::format("[{}]:{}", IP(), Port());
  return fmt::format("{}:{}", IP(), Port());
}

// ---- resolution ----

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto bad = [&](std::string_view why) {
    return Error(fmt::format("address {}: {}", hp, why));
  };
  // Bracketed form. In "[::1]:80" the closing bracket is at 4, so the host is the 3 characters
  // from 1, "::1", and the port starts at 6, "80". The brackets are not part of the returned host.
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return bad("missing port in address");
    std::string_view port = hp.substr(close + 2);
    if (port.find(':') != std::string_view::npos) return bad("too many colons in address");
    return std::pair{std::string(hp.substr(1, close - 1)), std::string(port)};
  }
  // Splitting at the last colon and then refusing any colon left in the host catches an
  // unbracketed IPv6 address: "::1:80" would split into "::1" and "80", and is rejected as
  // ambiguous. An empty host or an empty port passes, and ResolveAll gives each a meaning.
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = hp.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
  if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos)
    return bad("unexpected bracket in address");
  return std::pair{std::string(host), std::string(hp.substr(colon + 1))};
}

namespace {

// errnum matters only when rc is EAI_SYSTEM, where the cause is in errno; every other code has its
// own text from gai_strerror.
std::string LookupError(std::string_view hostport, int rc, int errnum) {
  const std::string why = LowerFirst(rc == EAI_SYSTEM ? SysMessage(errnum) : gai_strerror(rc));
  return fmt::format("lookup {}: {}", hostport, why);
}

// The addresses of a lookup's result, IPv4 first.
Result<std::vector<Address>> Collect(std::string_view hostport, const addrinfo* res) {
  std::vector<Address> v4, v6;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    Address a = Address::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
    (a.IsIPv4() ? v4 : v6).push_back(a);
  }
  // Appending keeps the resolver's order within each family. A success therefore holds at least
  // one address, which Resolve relies on when it takes the front.
  v4.insert(v4.end(), v6.begin(), v6.end());
  if (v4.empty()) return Error(fmt::format("lookup {}: no suitable address found", hostport), ErrorKind::NotFound);
  return v4;
}

// One name lookup running in the resolver's own threads. The caller and the
// completion callback share it, so a caller whose context ends can leave at once
// while the lookup finishes on its own; the last of the two frees it.
struct Lookup {
  // The request points into host, service and hints of this same object, so they must stay in
  // place and unchanged until the resolver has finished. That is why the object is built on the
  // heap and filled there, not copied in.
  std::string host;
  std::string service;
  addrinfo hints{};
  gaicb req{};
  Wakeup done;  // readable once the lookup has completed

  ~Lookup() {
    // The result list belongs to the request and is freed with it, whether or not the caller
    // stayed to read it.
    if (req.ar_result) freeaddrinfo(req.ar_result);
  }
};

// Runs on a thread started for the notification, possibly after LookupName has returned. The
// pointer is a heap-allocated shared_ptr that keeps the Lookup alive until here. Notify has to
// come before the delete, because the delete may drop the last reference and destroy the Wakeup.
void LookupDone(sigval v) {
  auto* ref = static_cast<std::shared_ptr<Lookup>*>(v.sival_ptr);
  (*ref)->done.Notify();
  delete ref;
}

// Looks the name up through getaddrinfo_a, waiting on its completion beside ctx.
Result<std::vector<Address>> LookupName(const Context& ctx, std::string_view hostport, const std::string& host,
                                        const std::string& service, const addrinfo& hints) {
  if (ctx.Done()) return ctx.Err();
  auto lk = std::make_shared<Lookup>();
  lk->host = host;
  lk->service = service;
  lk->hints = hints;
  lk->req.ar_name = lk->host.c_str();
  lk->req.ar_service = lk->service.c_str();
  lk->req.ar_request = &lk->hints;

  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD;
  ev.sigev_notify_function = LookupDone;
  // A second reference, owned by the callback from the moment the request is accepted. It is a raw
  // pointer because sigval can carry nothing richer.
  auto* callbackRef = new std::shared_ptr<Lookup>(lk);
  ev.sigev_value.sival_ptr = callbackRef;
  gaicb* list[1] = {&lk->req};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &ev); rc != 0) {
    // The request was not accepted, so no callback will come to free the reference.
    delete callbackRef;
    return Error(LookupError(hostport, rc, errno));
  }

  pollfd fd{lk->done.Descriptor(), POLLIN, 0};
  const WaitResult w = WaitAny(ctx, {&fd, 1}, Duration(-1));
  if (w != WaitResult::Ready) {
    // A request still queued is dropped and never completes: its reference is ours
    // to free. One already running completes later and frees its own.
    if (gai_cancel(&lk->req) == EAI_CANCELED) delete callbackRef;
    if (w == WaitResult::Canceled) return ctx.Err();
    return SysError("poll", errno);
  }
  // The wakeup is raised only by the completion callback, so by now the status is final and
  // ar_result may be read.
  const int rc = gai_error(&lk->req);
  // Only an unknown name is reported as NotFound; other failures, such as a resolver that cannot
  // be reached, say nothing about whether the name exists.
  if (rc != 0) return Error(LookupError(hostport, rc, EIO), rc == EAI_NONAME ? ErrorKind::NotFound : ErrorKind::Other);
  // Collect copies the addresses out, so the list may be freed with the Lookup afterwards.
  return Collect(hostport, lk->req.ar_result);
}

}  // namespace

Result<std::vector<Address>> ResolveAll(const Context& ctx, std::string_view hostport, int socktype) {
  auto split = SplitHostPort(hostport);
  if (!split.ok()) return split.error();
  auto [host, port] = split.value();
  // The resolver would keep only the low 16 bits of a number too large for a port.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
    // The check sits inside the loop so that n cannot overflow however many digits there are: for
    // "65536", n goes from 6553 to 65536 at the last digit and is refused. At most 655359 is ever
    // held.
    uint32_t n = 0;
    for (char c : port) {
      n = n * 10 + static_cast<uint32_t>(c - '0');
      if (n > 65535) return Error(fmt::format("address {}: invalid port", hostport), ErrorKind::Invalid);
    }
  }
  // No port becomes port 0, so a bare "host:" resolves instead of failing; bound to a socket, port
  // 0 lets the kernel choose.
  const std::string service = port.empty() ? std::string(1, '0') : port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  // An empty host means this machine; a literal address needs no lookup (a service
  // name is read from the local services file).
  hints.ai_flags = host.empty() ? AI_PASSIVE : AI_NUMERICHOST;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc == 0) {
    auto addrs = Collect(hostport, res);
    freeaddrinfo(res);
    return addrs;
  }
  // With AI_NUMERICHOST, EAI_NONAME is the usual sign that the host is not a literal address, so
  // it leads on to the real lookup. With an empty host there is no name to look up, and any other
  // code is a genuine failure.
  if (rc != EAI_NONAME || host.empty()) return Error(LookupError(hostport, rc, errno));
  // Clearing the flag lets the resolver accept names. This step can take long, so it goes through
  // LookupName, which ctx can interrupt.
  hints.ai_flags = 0;
  return LookupName(ctx, hostport, host, service, hints);
}

Result<Address> Resolve(const Context& ctx, std::string_view hostport, int socktype) {
  auto all = ResolveAll(ctx, hostport, socktype);
  if (!all.ok()) return all.error();
  // Collect never succeeds with an empty list, so front() exists; it is an IPv4 address whenever
  // the host has one.
  return all->front();
}

Result<Address> Resolve(std::string_view hostport, int socktype) {
  return Resolve(Context::Never(), hostport, socktype);
}

// ---- UDP ----

Result<UdpSocket> UdpSocket::Dial(const Address& peer) {
  Fd fd(socket(peer.Sockaddr()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return SysError("socket", errno);
  // Connecting a datagram socket sends nothing. It fixes the destination that Send relies on and
  // makes the kernel pass on only datagrams from that peer.
  if (connect(fd.get(), peer.Sockaddr(), peer.Len()) != 0) return SysError("connect", errno);
  return UdpSocket(std::move(fd));
}

// Only the family of peer is used; the socket stays unconnected, so each datagram must name its
// destination, as SendTo and TrySendTo do.
Result<UdpSocket> UdpSocket::ForSendingTo(const Address& peer) {
  Fd fd(socket(peer.Sockaddr()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return SysError("socket", errno);
  // Unconnected, it would take datagrams from anyone into a queue nobody reads.
  sock_filter dropAll[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
  // The filter's single instruction returns 0, the number of bytes to keep, so every incoming
  // datagram is dropped before it is queued.
  sock_fprog prog{1, dropAll};
  if (setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
    return SysError("setsockopt SO_ATTACH_FILTER", errno);
  }
  return UdpSocket(std::move(fd));
}

Result<UdpSocket> UdpSocket::Listen(uint16_t port) {
  Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return SysError("socket", errno);
  Address any = Address::IPv4(INADDR_ANY, port);
  if (bind(fd.get(), any.Sockaddr(), any.Len()) != 0) return SysError("bind", errno);
  return UdpSocket(std::move(fd));
}

Result<UdpSocket> UdpSocket::ListenMulticast(uint32_t group, uint16_t port) {
  return ListenMulticast(group, port, MulticastOptions{});
}

Result<UdpSocket> UdpSocket::ListenMulticast(uint32_t group, uint16_t port, const MulticastOptions& opt) {
  Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return SysError("socket", errno);
  int one = 1;
  // Must precede bind. It lets several sockets on this machine share the multicast port, provided
  // each of them sets it.
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return SysError("setsockopt", errno);
  Address any = Address::IPv4(INADDR_ANY, port);
  if (bind(fd.get(), any.Sockaddr(), any.Len()) != 0) return SysError("bind", errno);
  ip_mreqn mreq{};
  mreq.imr_multiaddr.s_addr = htonl(group);
  mreq.imr_address.s_addr = htonl(opt.interfaceHostOrder);  // INADDR_ANY: the system picks
  // With a zero index the kernel picks the interface by imr_address; a nonzero index would take
  // precedence over it.
  mreq.imr_ifindex = 0;
  if (setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
    return SysError("setsockopt IP_ADD_MEMBERSHIP", errno);
  // Membership governs only what is received. Outgoing multicast has its own interface setting, so
  // a chosen interface must be set here as well or replies could leave by another one.
  if (opt.interfaceHostOrder != INADDR_ANY) {
    in_addr ifaddr{};
    ifaddr.s_addr = htonl(opt.interfaceHostOrder);
    if (setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr) != 0)
      return SysError("setsockopt IP_MULTICAST_IF", errno);
  }
  unsigned char loop = opt.loopback ? 1 : 0;
  if (setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
    return SysError("setsockopt IP_MULTICAST_LOOP", errno);
  // A ttl of 0 or less leaves the system default in place. Larger values are clamped since the
  // option is passed as one byte: 256 would otherwise wrap to 0 and keep the datagrams on this
  // host.
  if (opt.ttl > 0) {
    unsigned char ttl = static_cast<unsigned char>(opt.ttl > 255 ? 255 : opt.ttl);
    if (setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
      return SysError("setsockopt IP_MULTICAST_TTL", errno);
  }
  return UdpSocket(std::move(fd));
}

// A port of 0 in local makes the kernel pick one; LocalAddress then tells which.
Result<UdpSocket> UdpSocket::Bind(const Address& local) {
  Fd fd(socket(local.Sockaddr()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return SysError("socket", errno);
  if (bind(fd.get(), local.Sockaddr(), local.Len()) != 0) return SysError("bind", errno);
  return UdpSocket(std::move(fd));
}

// One socket for several interfaces: it joins no group itself, so the caller adds each link with
// JoinGroup. IP_PKTINFO is on from the start, so RecvNow and RecvFromOn can tell on which link a
// datagram came. Loopback is off, so the multicast it sends is not delivered back to this machine.
Result<UdpSocket> UdpSocket::ListenLinks(uint16_t port) {
  Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return SysError("socket", errno);
  int one = 1;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return SysError("setsockopt", errno);
  if (setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0)
    return SysError("setsockopt IP_PKTINFO", errno);
  unsigned char loop = 0;
  if (setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
    return SysError("setsockopt IP_MULTICAST_LOOP", errno);
  Address any = Address::IPv4(INADDR_ANY, port);
  if (bind(fd.get(), any.Sockaddr(), any.Len()) != 0) return SysError("bind", errno);
  return UdpSocket(std::move(fd));
}

Status UdpSocket::JoinGroup(uint32_t group, unsigned ifindex) {
  ip_mreqn mreq{};
  mreq.imr_multiaddr.s_addr = htonl(group);
  mreq.imr_ifindex = static_cast<int>(ifindex);
  // EADDRINUSE means that this socket is already a member on that interface, so joining twice
  // counts as success and callers may simply repeat the join.
  if (setsockopt(fd_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0 || errno == EADDRINUSE) return {};
  return SysError("setsockopt IP_ADD_MEMBERSHIP", errno);
}

Status UdpSocket::SetReceiveBuffer(int bytes) {
  // The forced form passes net.core.rmem_max but needs CAP_NET_ADMIN; the plain one is capped.
  if (setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return {};
  // The kernel applies its cap silently here, so success does not mean that the full size was
  // granted.
  if (setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) return SysError("setsockopt", errno);
  return {};
}

// Needs a socket from Dial, since no destination is given here. A datagram is sent whole or not at
// all, so there is no partial count to handle.
Status UdpSocket::Send(std::span<const uint8_t> data) {
  for (;;) {
    ssize_t n = send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return SysError("write", errno);
  }
}

Status UdpSocket::SendTo(std::span<const uint8_t> data, const Address& to) {
  for (;;) {
    ssize_t n = sendto(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL, to.Sockaddr(), to.Len());
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return SysError("sendto", errno);
  }
}

// Gives back the raw errno, or 0 on success, so a caller can tell the failures apart without a
// Status being built for each.
int UdpSocket::TrySendTo(std::span<const uint8_t> data, const Address& to) {
  for (;;) {
    if (sendto(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL, to.Sockaddr(), to.Len()) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// A return of 0 is an empty datagram, not an end of input. A datagram longer than buf is cut to
// fit and its tail is lost, with no sign of it in the result. The timeout applies to each wait, so
// it starts afresh when a wakeup yields nothing.
Result<size_t> UdpSocket::RecvFrom(const Context& ctx, std::span<uint8_t> buf, Address* from, Duration timeout) {
  for (;;) {
    if (Status ready = WaitReady(ctx, fd_.get(), POLLIN, timeout); !ready.ok()) return ready.error();
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = recvfrom(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      if (from) *from = Address::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
      return static_cast<size_t>(n);
    }
    // Readiness can be false, for instance when the kernel discards a datagram with a bad checksum
    // on reading, so EAGAIN goes back to waiting.
    if (errno == EINTR || errno == EAGAIN) continue;
    return SysError("read", errno);
  }
}

Status UdpSocket::ReportArrivalInterface() {
  int one = 1;
  if (setsockopt(fd_.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) return SysError("setsockopt IP_PKTINFO", errno);
  return {};
}

Result<std::optional<size_t>> UdpSocket::RecvNow(std::span<uint8_t> buf, Address* from, unsigned* arrivedOn) {
  for (;;) {
    // The kernel overwrites the name and control lengths in msg, so the whole header is set up
    // again for each attempt.
    sockaddr_storage ss{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = sizeof ss;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd_.get(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nothing queued is an empty optional, which keeps it apart from an empty datagram, returned
      // as 0.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>{};
      return SysError("read", errno);
    }
    if (from) *from = Address::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), msg.msg_namelen);
    if (arrivedOn) {
      *arrivedOn = 0;
      // The index arrives as a control message, and only if ReportArrivalInterface or ListenLinks
      // turned it on; otherwise arrivedOn stays 0, which is no valid interface index.
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info;
        // Copied out bytewise, so reading the structure does not depend on how the control data is
        // aligned.
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        *arrivedOn = static_cast<unsigned>(info.ipi_ifindex);
      }
    }
    return std::optional<size_t>{static_cast<size_t>(n)};
  }
}

// Waits as RecvFrom does and leaves the reading to RecvNow, whose empty optional sends it back to
// wait.
Result<size_t> UdpSocket::RecvFromOn(const Context& ctx, std::span<uint8_t> buf, Address* from, unsigned* ifindex,
                                     Duration timeout) {
  for (;;) {
    if (Status ready = WaitReady(ctx, fd_.get(), POLLIN, timeout); !ready.ok()) return ready.error();
    auto got = RecvNow(buf, from, ifindex);
    if (!got.ok()) return got.error();
    if (*got) return **got;
  }
}

Status UdpSocket::SendToVia(std::span<const uint8_t> data, const Address& to, unsigned ifindex,
                            uint32_t sourceHostOrder) {
  // The cast only satisfies iovec, which has no const form; sendmsg does not write to the data.
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))]{};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.Sockaddr());
  msg.msg_namelen = to.Len();
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  // On sending, the index picks the outgoing interface for this one datagram and ipi_spec_dst its
  // source address, so one socket can speak on several links without changing its options between
  // sends.
  info.ipi_ifindex = static_cast<int>(ifindex);
  info.ipi_spec_dst.s_addr = htonl(sourceHostOrder);
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  for (;;) {
    if (sendmsg(fd_.get(), &msg, MSG_NOSIGNAL) >= 0) return {};
    if (errno == EINTR) continue;
    return SysError("sendto", errno);
  }
}

Result<Address> UdpSocket::LocalAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return SysError("getsockname", errno);
  return Address::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

// ---- TCP ----

Result<TcpConn> TcpConn::DialAddress(const Context& ctx, const Address& addr) {
  if (ctx.Done()) return ctx.Err();
  Fd fd(socket(addr.Sockaddr()->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return SysError("socket", errno);
  if (connect(fd.get(), addr.Sockaddr(), addr.Len()) != 0) {
    // On a non-blocking socket both codes mean that the connection attempt goes on in the
    // background. Calling connect again would be wrong; its outcome is collected below.
    if (errno != EINPROGRESS && errno != EINTR) return SysError("connect", errno);
    if (Status ready = WaitReady(ctx, fd.get(), POLLOUT, Duration(-1)); !ready.ok()) return ready.error();
    // Becoming writable only says that the attempt is over. SO_ERROR holds its result: 0 when
    // connected, otherwise the errno, for example ECONNREFUSED.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return SysError("connect", soerr);
  }
  return TcpConn(std::move(fd));
}

Result<TcpConn> TcpConn::Dial(const Context& ctx, std::string_view hostport) {
  auto addrs = ResolveAll(ctx, hostport, SOCK_STREAM);
  if (!addrs.ok()) return addrs.error();
  Error last("no addresses");
  // Addresses are tried one after another, IPv4 first, and the first to connect wins. If none
  // does, the caller gets the error of the last one tried.
  for (const Address& a : addrs.value()) {
    auto c = DialAddress(ctx, a);
    if (c.ok()) return c;
    last = c.error();
    // Once ctx has ended, DialAddress would refuse each remaining address at once, so the loop
    // stops.
    if (ctx.Done()) break;
  }
  return last;
}

Status TcpConn::SetNoDelay() {
  int one = 1;
  if (setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return SysError("setsockopt", errno);
  return {};
}

// Caps the data not yet sent that the kernel queues: the socket polls writable only while less
// than this is waiting. WaitWritable and the waits in WriteAll therefore follow this limit, which
// keeps stale data from piling up in front of newer data.
Status TcpConn::SetUnsentLimit(int bytes) {
  if (setsockopt(fd_.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) != 0) {
    return SysError("setsockopt", errno);
  }
  return {};
}

// Running out of time is an ordinary answer, false, and not an error; cancellation and a failed
// poll are errors.
Result<bool> TcpConn::WaitWritable(const Context& ctx, Duration timeout) {
  switch (WaitFd(ctx, fd_.get(), POLLOUT, timeout)) {
    case WaitResult::Ready: return true;
    case WaitResult::Timeout: return false;
    case WaitResult::Canceled: return ctx.Err();
    case WaitResult::Error: break;
  }
  return SysError("poll", errno);
}

// Sends all parts in order or fails. After a failure some bytes may already have gone out, so the
// stream cannot be resumed at a message boundary. stall limits each wait for room, not the whole
// write: a slow peer that keeps taking data never trips it.
Status TcpConn::WriteAll(const Context& ctx, std::span<const iovec> parts, Duration stall) {
  // Local copy of the part list so partial writes can advance it.
  iovec iov[TcpConn::MaxParts];
  if (parts.size() > MaxParts) return Error(fmt::format("write: {} parts, at most {}", parts.size(), MaxParts));
  size_t n = parts.size();
  for (size_t i = 0; i < n; ++i) iov[i] = parts[i];
  size_t first = 0;
  while (first < n) {
    // Skipping empty parts guarantees that each sendmsg has at least one byte to send.
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = n - first;
    ssize_t w = sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return SysError("write", errno);
      switch (WaitFd(ctx, fd_.get(), POLLOUT, stall)) {
        case WaitResult::Canceled: return ctx.Err();
        case WaitResult::Timeout: return Error(fmt::format("write: no progress for {}", FormatDuration(stall)));
        case WaitResult::Error: return SysError("poll", errno);
        case WaitResult::Ready: break;
      }
      continue;
    }
    size_t done = static_cast<size_t>(w);
    // Drops the parts that went out whole and trims the one cut in the middle. With parts of 4 and
    // 6 bytes and w = 7, the first is passed, done falls to 3, and the second moves on 3 bytes
    // with 3 left to send.
    while (first < n && done >= iov[first].iov_len) {
      done -= iov[first].iov_len;
      ++first;
    }
    if (first < n) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
  return {};
}

// Data waiting to be read ends the wait early with false, even before d has passed, as do a
// timeout and a cancelled wait. A peer that has shut down only its sending side already counts as
// closed.
bool TcpConn::ClosedWithin(const Context& ctx, Duration d) const {
  pollfd p{fd_.get(), POLLIN | POLLRDHUP, 0};
  if (WaitAny(ctx, {&p, 1}, d) != WaitResult::Ready) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char b;
  // MSG_PEEK leaves the byte in the queue for the next Read. A result of 0 is the end of the
  // stream.
  ssize_t n = recv(fd_.get(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Returns as soon as some bytes are there, so buf may be only partly filled; with a non-empty buf,
// 0 means that the peer has finished sending.
Result<size_t> TcpConn::Read(const Context& ctx, std::span<uint8_t> buf, Duration timeout) {
  for (;;) {
    if (Status ready = WaitReady(ctx, fd_.get(), POLLIN, timeout); !ready.ok()) return ready.error();
    ssize_t n = recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    return SysError("read", errno);
  }
}

Result<TcpListener> TcpListener::Listen(std::string_view ip, uint16_t port) {
  // The text goes back through SplitHostPort, so an IPv6 address must come in brackets. An empty
  // ip gives the wildcard address through AI_PASSIVE.
  auto addr = Resolve(fmt::format("{}:{}", ip, port), SOCK_STREAM);
  if (!addr.ok()) return addr.error();
  Fd fd(socket(addr->Sockaddr()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return SysError("socket", errno);
  int one = 1;
  // Lets a restarted program bind its port again while old connections are still in TIME_WAIT. The
  // result is not checked because bind reports any conflict that matters.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd.get(), addr->Sockaddr(), addr->Len()) != 0) return SysError("bind", errno);
  if (listen(fd.get(), 16) != 0) return SysError("listen", errno);
  return TcpListener(std::move(fd));
}

Result<TcpConn> TcpListener::Accept(const Context& ctx, Duration timeout) {
  for (;;) {
    if (Status ready = WaitReady(ctx, fd_.get(), POLLIN, timeout); !ready.ok()) return ready.error();
    // Accepted sockets do not inherit the listener's flags on Linux, so close-on-exec and
    // non-blocking are asked for here.
    int c = accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) return TcpConn(Fd(c));
    // ECONNABORTED concerns one client that gave up before it was accepted; the listener itself is
    // fine and waits for the next.
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
    return SysError("accept", errno);
  }
}

// Asks the kernel, so after Listen with port 0 it gives the port actually chosen.
uint16_t TcpListener::Port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  return Address::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).Port();
}

// ---- interfaces ----

Result<std::vector<Interface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return SysError("route ip+net: getifaddrs", errno);
  std::vector<Interface> out;
  // getifaddrs gives one entry per address, so an interface can appear several times; find merges
  // them by name. The reference it returns is good only until the next call, which may grow the
  // vector and move its elements.
  auto find = [&](const char* name) -> Interface& {
    for (auto& i : out)
      if (i.name == name) return i;
    out.push_back(Interface{name, false, false, {}, if_nametoindex(name)});
    return out.back();
  };
  for (ifaddrs* ia = list; ia; ia = ia->ifa_next) {
    Interface& itf = find(ia->ifa_name);
    itf.up = (ia->ifa_flags & IFF_UP) != 0;
    itf.loopback = (ia->ifa_flags & IFF_LOOPBACK) != 0;
    // ifa_addr is null for an interface without an address; such an entry still sets the flags, so
    // the interface is listed with an empty ipv4.
    if (ia->ifa_addr && ia->ifa_addr->sa_family == AF_INET) {
      uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(ia->ifa_addr)->sin_addr.s_addr);
      int prefix = 32;
      if (ia->ifa_netmask) prefix = __builtin_popcount(reinterpret_cast<sockaddr_in*>(ia->ifa_netmask)->sin_addr.s_addr);
      itf.ipv4.push_back({a, prefix});
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace platform
