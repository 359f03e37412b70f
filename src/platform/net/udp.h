#pragma once
// UDP sockets. Every wait polls the socket beside the context's descriptors, so a
// cancelled context ends it at once.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/address.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/fd.h"

namespace platform {

// How a multicast listener sends to its group and which interface it joins on.
struct MulticastOptions {
  uint32_t interfaceHostOrder = 0;  // an address of the interface; 0: the system picks
  bool loopback = false;            // whether its own sends reach sockets on this host
  int ttl = 0;                      // hop limit of its multicast sends; 0: the system default
};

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

}  // namespace platform
