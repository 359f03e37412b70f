/*
 * Creates UDP sockets for different roles and moves datagrams through them. The factory functions
 * set the options each role needs and return a socket that is connected, bound, or only for
 * sending. Send relies on the peer that Dial fixed, while the SendTo family names the destination
 * in each call. RecvFrom and RecvFromOn wait under a context, the latter through RecvNow, which
 * does not block. The arrival interface is known only if packet information was switched on
 * beforehand, by ListenLinks or ReportArrivalInterface.
 */
#include "platform/net/udp.h"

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

#include "platform/text/format.h"
#include "platform/text/text.h"
#include "platform/core/wakeup.h"
#include "platform/net/address.h"

namespace platform {

Result<UdpSocket> UdpSocket::Dial(const Address& peer) {
  Fd fd(socket(peer.Sockaddr()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return SysError("socket", errno);
  // Connecting a datagram socket sends nothing. It fixes the destination for Send, limits what is
  // received to this peer, and lets an ICMP refusal show up as an error on a later call.
  if (connect(fd.get(), peer.Sockaddr(), peer.Len()) != 0) return SysError("connect", errno);
  return UdpSocket(std::move(fd));
}

Result<UdpSocket> UdpSocket::ForSendingTo(const Address& peer) {
  Fd fd(socket(peer.Sockaddr()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return SysError("socket", errno);
  // Unconnected, it would take datagrams from anyone into a queue nobody reads.
  sock_filter dropAll[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
  // A program of one instruction that returns 0, meaning keep zero bytes of the packet, so each
  // arriving datagram is dropped before it is queued.
  sock_fprog prog{1, dropAll};
  if (setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
    return SysError("setsockopt SO_ATTACH_FILTER", errno);
  }
  return UdpSocket(std::move(fd));
}

Result<UdpSocket> UdpSocket::Listen(uint16_t port) {
  Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return SysError("socket", errno);
  // Takes datagrams on all IPv4 interfaces. With port 0 the system picks the port, and
  // LocalAddress tells which.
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
  // Has to come before bind. It lets several sockets that all set it share the group's port, and
  // each member socket then gets its own copy of a multicast datagram.
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return SysError("setsockopt", errno);
  Address any = Address::IPv4(INADDR_ANY, port);
  if (bind(fd.get(), any.Sockaddr(), any.Len()) != 0) return SysError("bind", errno);
  ip_mreqn mreq{};
  mreq.imr_multiaddr.s_addr = htonl(group);
  mreq.imr_address.s_addr = htonl(opt.interfaceHostOrder);  // INADDR_ANY: the system picks
  // With the index at 0 the kernel finds the interface by imr_address.
  mreq.imr_ifindex = 0;
  if (setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
    return SysError("setsockopt IP_ADD_MEMBERSHIP", errno);
  if (opt.interfaceHostOrder != INADDR_ANY) {
    // Membership governs only what is received. The interface for outgoing multicast is a separate
    // option, and without it the routing table would choose.
    in_addr ifaddr{};
    ifaddr.s_addr = htonl(opt.interfaceHostOrder);
    if (setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr) != 0)
      return SysError("setsockopt IP_MULTICAST_IF", errno);
  }
  // On Linux the sender's setting counts: it decides whether group members on this host see what
  // this socket sends.
  unsigned char loop = opt.loopback ? 1 : 0;
  if (setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
    return SysError("setsockopt IP_MULTICAST_LOOP", errno);
  if (opt.ttl > 0) {
    // Clamped before the cast, because 256 would wrap to 0 and keep the datagrams on this host;
    // 300 becomes 255. A ttl of 0 or less leaves the system's default in place.
    unsigned char ttl = static_cast<unsigned char>(opt.ttl > 255 ? 255 : opt.ttl);
    if (setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
      return SysError("setsockopt IP_MULTICAST_TTL", errno);
  }
  return UdpSocket(std::move(fd));
}

Result<UdpSocket> UdpSocket::Bind(const Address& local) {
  Fd fd(socket(local.Sockaddr()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return SysError("socket", errno);
  // The family comes from local, so this works for IPv6 as well, unlike the listeners fixed to
  // AF_INET.
  if (bind(fd.get(), local.Sockaddr(), local.Len()) != 0) return SysError("bind", errno);
  return UdpSocket(std::move(fd));
}

// Prepares one socket to serve several interfaces. No group is joined here: JoinGroup adds them
// afterwards, one interface at a time, and packet information tells the arrivals apart.
Result<UdpSocket> UdpSocket::ListenLinks(uint16_t port) {
  Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return SysError("socket", errno);
  int one = 1;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return SysError("setsockopt", errno);
  if (setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0)
    return SysError("setsockopt IP_PKTINFO", errno);
  // Off, so that multicast sent from this socket does not come back to members on this host,
  // itself included.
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
  // The interface is named by index, and imr_address stays zero because a non-zero index takes
  // precedence over it.
  mreq.imr_ifindex = static_cast<int>(ifindex);
  // EADDRINUSE means the socket is already a member on that interface. It counts as success, so
  // the call can be repeated, for example whenever the interfaces are listed again.
  if (setsockopt(fd_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0 || errno == EADDRINUSE) return {};
  return SysError("setsockopt IP_ADD_MEMBERSHIP", errno);
}

Status UdpSocket::SetReceiveBuffer(int bytes) {
  // The forced form passes net.core.rmem_max but needs CAP_NET_ADMIN; the plain one is capped.
  if (setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return {};
  // The kernel applies its cap silently, so success here does not mean the full size was granted.
  if (setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) return SysError("setsockopt", errno);
  return {};
}

Status UdpSocket::Send(std::span<const uint8_t> data) {
  for (;;) {
    // A datagram goes out whole or not at all, so there is no remainder to send as in a stream
    // write; after EINTR the whole call is repeated.
    ssize_t n = send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return SysError("write", errno);
  }
}

// Names the destination in each call, so one unconnected socket can serve many peers.
Status UdpSocket::SendTo(std::span<const uint8_t> data, const Address& to) {
  for (;;) {
    ssize_t n = sendto(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL, to.Sockaddr(), to.Len());
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return SysError("sendto", errno);
  }
}

// Returns 0 or the bare errno value and builds no Error, so the result can go straight to FaultOf.
int UdpSocket::TrySendTo(std::span<const uint8_t> data, const Address& to) {
  for (;;) {
    if (sendto(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL, to.Sockaddr(), to.Len()) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

Result<size_t> UdpSocket::RecvFrom(const Context& ctx, std::span<uint8_t> buf, Address* from, Duration timeout) {
  for (;;) {
    if (Status ready = WaitReady(ctx, fd_.get(), POLLIN, timeout); !ready.ok()) return ready.error();
    // Set up again on each pass, because recvfrom overwrites len with the size of the address it
    // stored.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // A datagram that poll announced may be discarded for a bad checksum before it is read. The
    // factories here open blocking sockets, so without MSG_DONTWAIT this call could then hang and
    // miss the end of ctx.
    ssize_t n = recvfrom(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      if (from) *from = Address::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
      // A size of 0 is a valid empty datagram, not an end of stream. One longer than buf is cut to
      // fit and its remainder is lost.
      return static_cast<size_t>(n);
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    return SysError("read", errno);
  }
}

Status UdpSocket::ReportArrivalInterface() {
  int one = 1;
  // The same option ListenLinks sets, for sockets made by the other factories; without it RecvNow
  // reports interface 0.
  if (setsockopt(fd_.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) return SysError("setsockopt IP_PKTINFO", errno);
  return {};
}

Result<std::optional<size_t>> UdpSocket::RecvNow(std::span<uint8_t> buf, Address* from, unsigned* arrivedOn) {
  for (;;) {
    sockaddr_storage ss{};
    iovec iov{buf.data(), buf.size()};
    // Room for exactly the one control message expected, aligned because the CMSG macros read
    // headers in place.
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
      // Nothing waiting is an empty optional, which keeps it apart from a datagram of 0 bytes, an
      // optional holding 0.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>{};
      return SysError("read", errno);
    }
    if (from) *from = Address::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), msg.msg_namelen);
    if (arrivedOn) {
      *arrivedOn = 0;
      // The 0 set above stays if no packet information came along; real interface indexes start at
      // 1.
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        *arrivedOn = static_cast<unsigned>(info.ipi_ifindex);
      }
    }
    return std::optional<size_t>{static_cast<size_t>(n)};
  }
}

Result<size_t> UdpSocket::RecvFromOn(const Context& ctx, std::span<uint8_t> buf, Address* from, unsigned* ifindex,
                                     Duration timeout) {
  for (;;) {
    if (Status ready = WaitReady(ctx, fd_.get(), POLLIN, timeout); !ready.ok()) return ready.error();
    // Another reader or a dropped datagram can leave nothing here after the wait; the empty
    // optional then sends the loop back to waiting.
    auto got = RecvNow(buf, from, ifindex);
    if (!got.ok()) return got.error();
    if (*got) return **got;
  }
}

// Chooses the outgoing interface and source address for this one datagram through a control
// message, leaving the socket's own settings untouched.
Status UdpSocket::SendToVia(std::span<const uint8_t> data, const Address& to, unsigned ifindex,
                            uint32_t sourceHostOrder) {
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))]{};
  msghdr msg{};
  // sendmsg only reads through these pointers, so casting away const does not let the destination
  // or the data be changed.
  msg.msg_name = const_cast<sockaddr*>(to.Sockaddr());
  msg.msg_namelen = to.Len();
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // msg_control and msg_controllen must be set by now, since CMSG_FIRSTHDR works from them and
  // gives null when there is no room for a header.
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  // An ifindex of 0 leaves the interface to routing, and a source of 0 lets the system pick the
  // address.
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
  // Shows what the kernel settled on, such as the port picked for a bind to port 0.
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return SysError("getsockname", errno);
  return Address::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace platform
