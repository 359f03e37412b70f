#pragma once
// UDP and TCP sockets. Every wait polls the socket beside the context's descriptors,
// so a cancelled context ends it at once.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/fd.h"

namespace platform {

// How a multicast listener sends to its group and which interface it joins on.
struct MulticastOptions {
  uint32_t interfaceHostOrder = 0;  // an address of the interface; 0: the system picks
  bool loopback = false;            // whether its own sends reach sockets on this host
  int ttl = 0;                      // hop limit of its multicast sends; 0: the system default
};

// An IPv4 or IPv6 socket address.
class Address {
 public:
  Address() = default;
  static Address IPv4(uint32_t hostOrderAddr, uint16_t port);
  static Address FromSockaddr(const sockaddr* sa, socklen_t len);

  bool IsIPv4() const { return ss_.ss_family == AF_INET; }
  bool IsIPv6() const { return ss_.ss_family == AF_INET6; }
  // The IPv4 address in host byte order (also for an IPv4-mapped IPv6 address).
  uint32_t IPv4HostOrder() const;
  uint16_t Port() const;
  // ip:port, an IPv6 address in square brackets.
  std::string ToString() const;
  std::string IP() const;

  const sockaddr* Sockaddr() const { return reinterpret_cast<const sockaddr*>(&ss_); }
  socklen_t Len() const { return len_; }

 private:
  sockaddr_storage ss_{};
  socklen_t len_ = 0;
};

// Splits host:port; an IPv6 host comes in square brackets.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Resolves host:port to one address: a literal as is, a name through the system
// resolver, preferring its first IPv4 address. The port may be a service name; a
// number above 65535 is an error ("invalid port"). A name lookup does not hold off
// ctx: when ctx ends first it is abandoned and the context's error returned.
Result<Address> Resolve(const Context& ctx, std::string_view hostport, int socktype);
// All addresses of host:port, IPv4 first, for dialling in turn.
Result<std::vector<Address>> ResolveAll(const Context& ctx, std::string_view hostport, int socktype);
// The same for callers with nothing to cancel them: a name lookup may take as long
// as the resolver takes.
Result<Address> Resolve(std::string_view hostport, int socktype);

class UdpSocket {
 public:
  UdpSocket() = default;
  // A socket connected to peer, local address chosen by the system.
  static Result<UdpSocket> Dial(const Address& peer);
  // An unconnected socket of peer's family that only sends (SendTo, TrySendTo): the
  // system picks the source address for each datagram, where a connected socket
  // keeps the one it had when it connected, even after that address is gone.
  // Datagrams that arrive on it are dropped before they are queued.
  static Result<UdpSocket> ForSendingTo(const Address& peer);
  // An IPv4 socket bound to 0.0.0.0:port, without address reuse.
  static Result<UdpSocket> Listen(uint16_t port);
  // The mDNS-style listener: 0.0.0.0:port with SO_REUSEADDR, joined to group on the
  // interface the system picks, multicast loopback off.
  static Result<UdpSocket> ListenMulticast(uint32_t groupHostOrder, uint16_t port);
  // The same with the interface, loopback and hop limit chosen; its sends to the
  // group leave through that interface.
  static Result<UdpSocket> ListenMulticast(uint32_t groupHostOrder, uint16_t port, const MulticastOptions& opt);
  // A socket bound to local (IPv4 or IPv6, port 0 picks one), without address reuse.
  static Result<UdpSocket> Bind(const Address& local);
  // The mDNS listener that joins its group link by link (JoinGroup): 0.0.0.0:port
  // with SO_REUSEADDR, multicast loopback off, and each datagram's arriving
  // interface reported (RecvFromOn).
  static Result<UdpSocket> ListenLinks(uint16_t port);

  // Joins the group on the interface with index ifindex; a group already joined
  // there is no error.
  Status JoinGroup(uint32_t groupHostOrder, unsigned ifindex);

  // Asks for a receive buffer of at least bytes, above the system's cap when allowed,
  // so a burst of datagrams waits in the kernel instead of being dropped.
  Status SetReceiveBuffer(int bytes);

  // One datagram on the connected socket.
  Status Send(std::span<const uint8_t> data);
  Status SendTo(std::span<const uint8_t> data, const Address& to);
  // SendTo for the packet path: 0, or the errno of the failure, with nothing
  // allocated either way.
  int TrySendTo(std::span<const uint8_t> data, const Address& to);
  // Reads one datagram (cut to buf's size), waiting at most timeout. Errors: the
  // context's error, "i/o timeout", or the system's.
  Result<size_t> RecvFrom(const Context& ctx, std::span<uint8_t> buf, Address* from, Duration timeout);
  // RecvFrom on a ListenLinks socket, also giving the index of the interface the
  // datagram came in on (0 when the system did not say).
  Result<size_t> RecvFromOn(const Context& ctx, std::span<uint8_t> buf, Address* from, unsigned* ifindex,
                            Duration timeout);
  // SendTo out of the interface with index ifindex, from the address source (host
  // order), whatever the routes say.
  Status SendToVia(std::span<const uint8_t> data, const Address& to, unsigned ifindex, uint32_t sourceHostOrder);
  // Has each datagram's arrival interface recorded, for RecvNow.
  Status ReportArrivalInterface();
  // Reads one waiting datagram (cut to buf's size) without waiting; empty when none
  // waits. arrivedOn: the index of the interface it came in on (0 when unknown).
  Result<std::optional<size_t>> RecvNow(std::span<uint8_t> buf, Address* from, unsigned* arrivedOn);
  Result<Address> LocalAddress() const;

  int Descriptor() const { return fd_.get(); }
  void Close() { fd_.reset(); }

 private:
  explicit UdpSocket(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

class TcpConn {
 public:
  TcpConn() = default;
  explicit TcpConn(Fd fd) : fd_(std::move(fd)) {}
  // Connects to host:port (names resolved, each address tried in turn). No time
  // limit of its own; abandoned when ctx ends.
  static Result<TcpConn> Dial(const Context& ctx, std::string_view hostport);
  static Result<TcpConn> DialAddress(const Context& ctx, const Address& addr);

  // The most parts one WriteAll takes.
  static constexpr size_t MaxParts = 64;

  Status SetNoDelay();
  // Lets at most about bytes wait unsent in the kernel: writes beyond that block (or
  // return short) and the connection counts as writable only below it, so a peer
  // that stops reading holds back that much and not the whole send buffer.
  Status SetUnsentLimit(int bytes);
  // Whether a write would go through now, waiting at most timeout for it. Errors: the
  // context's error, or the poll failure.
  Result<bool> WaitWritable(const Context& ctx, Duration timeout);
  // Writes every byte of the parts with gather writes. Fails with the context's error
  // when ctx ends, and with "write: no progress for <stall>" when the peer accepts
  // nothing for stall (a negative stall waits without limit).
  Status WriteAll(const Context& ctx, std::span<const iovec> parts, Duration stall);
  // Reads what is there (at most buf's size), waiting at most timeout; 0 at end of stream.
  Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf, Duration timeout);

  // True when the peer closes or resets the connection within d; false when it
  // stays open, sends data (which stays unread), or ctx ends first.
  bool ClosedWithin(const Context& ctx, Duration d) const;

  int Descriptor() const { return fd_.get(); }
  void Close() { fd_.reset(); }

 private:
  Fd fd_;
};

class TcpListener {
 public:
  // Listens on ip:port (port 0 picks one); ip "0.0.0.0" or "127.0.0.1" and the like.
  static Result<TcpListener> Listen(std::string_view ip, uint16_t port);
  Result<TcpConn> Accept(const Context& ctx, Duration timeout);
  uint16_t Port() const;
  int Descriptor() const { return fd_.get(); }

 private:
  explicit TcpListener(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// A network interface as the system lists it.
struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // IPv4 addresses with their prefix lengths, host byte order.
  struct V4 {
    uint32_t addr;
    int prefix;
    bool operator==(const V4&) const = default;
  };
  std::vector<V4> ipv4;
  unsigned index = 0;  // the system's interface index; 0 when unknown
};
// The interfaces in the order the system reports them.
Result<std::vector<Interface>> Interfaces();

}  // namespace platform
