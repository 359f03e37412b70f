#pragma once
// Signs of life from one IPv4 host, asked for without privileges and without a
// child: a TCP connection attempt to a port the caller knows to be closed there, so
// a present host answers at once with a reset (or, should something listen there,
// accepts); an ICMP echo through an unprivileged ping socket, where
// the system's ping_group_range lets this process open one; and the kernel's
// neighbour table, which confirms a host that answers address resolution.
//
// Each counts only as an answer to our own request, never for merely arriving: the
// kernel takes a reset only when it fits our SYN's sequence numbers; an echo reply
// must give back the sequence number and the random value of one of our recent
// requests (echo_reply.h); the neighbour entry turns reachable only on a unicast
// address-resolution reply while the kernel holds an entry for the address (our
// probes make one), or on a TCP acknowledgement of our own data.
// Broadcast replies and requests only make it stale. A forged unicast reply does
// confirm it: that bound is in the README ("Presence, and what the LAN can still do").
//
// One probe is one packet: a SYN, or an echo when the SYN went unanswered and the
// system allows pings (the kinds take turns until one answers, then that one
// stays). A SYN that is not answered is dropped before the next probe goes out, so
// the kernel never repeats it.

#include <poll.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/core/context.h"
#include "platform/net/echo_reply.h"
#include "platform/core/error.h"
#include "platform/core/fd.h"
#include "platform/netlink/neighbours.h"

namespace platform {

class PresenceProbe {
 public:
  // A TCP probe unanswered this long is dropped; read news (Take) at least this
  // often while one is pending, or the kernel repeats the SYN after 1 s.
  static constexpr Duration AnswerWithin = std::chrono::milliseconds(700);
  // The most descriptors PollFds fills.
  static constexpr size_t MaxPollFds = 3;

  PresenceProbe() = default;
  // Probes ipv4 (host byte order), its TCP attempts going to tcpPort. Each way that
  // this process may not use is left out; the neighbour table is read from the
  // entry as it stands now.
  static PresenceProbe Open(uint32_t ipv4HostOrder, uint16_t tcpPort);

  // Sends one probe, dropping an unanswered TCP attempt first.
  void Send();

  struct News {
    // The host answered a probe: a reset, an accepted connection, an echo reply.
    bool answered = false;
    // Which kind answered first: "tcp" or "icmp"; empty when none did.
    std::string_view by;
    NeighbourNews neighbour;
  };
  // What came back since the last call, never waiting.
  News Take();

  // The descriptors that become ready when news may have come; returns how many
  // of out it filled (at most MaxPollFds).
  size_t PollFds(std::span<pollfd> out) const;

  // Whether ICMP echo is in use (the system lets this process ping).
  bool Echoes() const { return icmp_.valid(); }
  // Whether the neighbour table is watched; why not when it is not.
  bool WatchesNeighbours() const { return neighbours_.Descriptor() >= 0; }
  const std::string& NeighbourProblem() const { return neighbourProblem_; }

  // Probes once a second until the host answers or resolves (true), timeout passes
  // (false) or ctx ends (its error). For a loop that wants to know whether a phone
  // is still there while it waits for something else.
  Result<bool> WaitPresent(const Context& ctx, Duration timeout);

 private:
  // Sends an echo with a fresh random value; false when none could be had.
  bool SendEcho();

  uint32_t addrNet_ = 0;
  uint16_t tcpPort_ = 0;  // network byte order
  Fd tcp_;                // the pending connection attempt, if any
  std::chrono::steady_clock::time_point tcpSentAt_{};
  Fd icmp_;               // the ping socket, connected to the host, when allowed
  uint16_t echoSeq_ = 0;
  // The last few echo requests: a phone in WiFi power saving may hold its reply
  // past our next probe, and that reply still proves it got our request. One older
  // than EchoAnswerWithin says too little about now (a phone that left is gone
  // after 3 s without an answer).
  static constexpr size_t EchoesKept = 3;
  static constexpr Duration EchoAnswerWithin = std::chrono::seconds(2);
  std::array<EchoRequest, EchoesKept> echoes_{};
  size_t nextEcho_ = 0;
  bool echoNext_ = false;  // the next probe is an echo
  bool sent_ = false;
  bool answeredSinceSend_ = false;
  NeighbourWatch neighbours_;
  std::string neighbourProblem_;
};

}  // namespace platform
