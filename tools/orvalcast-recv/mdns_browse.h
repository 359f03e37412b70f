#pragma once
// Finding a sender as a phone does: a DNS-SD browse for the service over multicast
// DNS. The query asks for the service's PTR records; the answers name an instance
// (PTR), its port and host (SRV) and the host's IPv4 address (A), in the answer or
// the additional section, with or without name compression, in one message or
// spread over several. The messages themselves are proto's (proto/dns.h).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "on_link.h"
#include "proto/dns.h"

namespace receiver {

// A sender found on the network.
struct FoundService {
  std::string instance;  // the instance labels joined by "."
  std::string host;      // the SRV target, dotted
  uint32_t ipv4 = 0;     // host order
  uint16_t port = 0;     // the control port, from the SRV record
};

// Collects the records of answers until one instance of the service is known
// completely: its PTR, its SRV and the SRV target's A record. An SRV record for
// port 0 and an A record for an address that is not one host's (multicast, a
// broadcast address of link's networks, 0/8, 240/4) are ignored: a register sent
// there would reach nobody, or everybody.
class Browser {
 public:
  // link, when given, must outlive the browser; it may change in between.
  explicit Browser(std::string_view service = proto::ServiceName, const OnLink* link = nullptr);

  // Takes one datagram from the group. Queries and malformed messages are ignored
  // (a malformed one is used up to where it breaks). Returns the first complete
  // instance, in the order its PTR record arrived.
  std::optional<FoundService> Take(std::span<const uint8_t> msg);

 private:
  struct Srv {
    proto::DnsName owner;
    proto::DnsName target;
    uint16_t port;
  };
  struct A {
    proto::DnsName owner;
    uint32_t ipv4;
  };
  // At most this many records of each kind are kept, the newest ones: foreign
  // traffic on the group must not grow the state without end.
  static constexpr size_t Keep = 64;

  void AddRecord(const proto::ResponseReader& reader, proto::DnsRecord record);
  std::optional<FoundService> Complete() const;

  proto::DnsName service_;
  const OnLink* link_;
  std::vector<proto::DnsName> instances_;  // PTR targets, in arrival order
  std::vector<Srv> srvs_;
  std::vector<A> as_;
};

}  // namespace receiver
