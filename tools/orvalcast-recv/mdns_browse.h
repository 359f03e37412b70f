#pragma once
// Finding a sender as a phone does: a DNS-SD browse for the service over multicast
// DNS. The query asks for the service's PTR records; the answers name an instance
// (PTR), its port and host (SRV) and the host's IPv4 address (A), in the answer or
// the additional section, with or without name compression, in one message or
// spread over several.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "on_link.h"
#include "proto/mdns.h"

namespace receiver {

// A sender found on the network.
struct FoundService {
  std::string instance;  // the instance labels joined by "."
  std::string host;      // the SRV target, dotted
  uint32_t ipv4 = 0;     // host order
  uint16_t port = 0;     // the control port, from the SRV record
};

// A DNS name as its labels, each as it came (case kept).
using DnsName = std::vector<std::string>;

// Reads the name at offset off of msg, following compression pointers. On success
// returns the labels and sets *next to the offset just past the name where it
// started (after its first pointer, if any). Empty on a name that runs past the
// message, loops, uses a reserved label type or is longer than 255 bytes.
std::optional<DnsName> ReadName(std::span<const uint8_t> msg, size_t off, size_t* next);

// Whether two names are equal, ignoring ASCII case.
bool SameName(const DnsName& a, const DnsName& b);

// The query for service's PTR records. unicastResponse sets the QU bit.
std::vector<uint8_t> BuildQuery(std::string_view service, bool unicastResponse);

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
    DnsName owner;
    DnsName target;
    uint16_t port;
  };
  struct A {
    DnsName owner;
    uint32_t ipv4;
  };
  // At most this many records of each kind are kept, the newest ones: foreign
  // traffic on the group must not grow the state without end.
  static constexpr size_t Keep = 64;

  void addRecord(std::span<const uint8_t> msg, DnsName owner, uint16_t type, uint32_t ttl, size_t rdata, size_t rdlen);
  std::optional<FoundService> complete() const;

  DnsName service_;
  const OnLink* link_;
  std::vector<DnsName> instances_;  // PTR targets, in arrival order
  std::vector<Srv> srvs_;
  std::vector<A> as_;
};

}  // namespace receiver
