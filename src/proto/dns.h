#pragma once
// DNS messages as the phone and the sender exchange them over multicast DNS, in
// both directions: names in wire form, the answer that announces the service, the
// query that asks for it, and a reader for the responses that come back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/mdns.h"

namespace proto {

// An IPv4 address as its 4 bytes in network order.
using IPv4 = std::array<uint8_t, 4>;

inline constexpr size_t DnsHeaderSize = 12;
// The time to live of every record the sender publishes, in seconds.
inline constexpr uint32_t Ttl = 120;
// What a query must mention for the sender to answer it.
inline constexpr std::string_view QueryMarker = "_orvalcast";
// Published as the instance label when the instance name has no label of its own
// (empty, or only dots): the program's own default name.
inline constexpr std::string_view FallbackInstance = "Desktop";

// --- Writing ---

// The name in DNS wire form. A label longer than 63 bytes is cut at a character
// boundary; labels that would take the name past 255 bytes are left out.
std::vector<uint8_t> EncodeName(std::string_view name);

// The instance part of the instance full name: the instance's labels, each cut to
// 63 bytes and the whole cut so that the full name stays within 255 bytes;
// FallbackInstance when the instance has no label.
std::string FitInstance(std::string_view instance);

// Appends TYPE, CLASS and TTL (8 bytes).
void AppendRR(std::vector<uint8_t>& msg, uint16_t rtype, uint16_t rclass, uint32_t ttlSecs);
// Appends the 2-byte length of rdata, then rdata.
void AppendRData(std::vector<uint8_t>& msg, std::span<const uint8_t> rdata);

// The answer that announces the service: PTR, SRV and A records for the instance,
// every name in full, and its empty TXT record in the additional section.
std::vector<uint8_t> BuildResponse(std::string_view instance, uint16_t port, const IPv4& ip, std::string_view host);

// The query for service's PTR records. unicastResponse sets the QU bit.
std::vector<uint8_t> BuildQuery(std::string_view service, bool unicastResponse);

// --- Reading ---

// True for a DNS query (at least a header long, QR = 0) that mentions QueryMarker
// anywhere in its bytes.
bool IsServiceQuery(std::span<const uint8_t> datagram);

// A DNS name as its labels, each as it came (case kept).
using DnsName = std::vector<std::string>;

// Reads the name at offset off of msg, following compression pointers. On success
// returns the labels and sets *next to the offset just past the name where it
// started (after its first pointer, if any). Empty on a name that runs past the
// message, loops, uses a reserved label type or is longer than 255 bytes.
std::optional<DnsName> ReadName(std::span<const uint8_t> msg, size_t off, size_t* next);

// Whether name ends with the labels of suffix, ignoring ASCII case.
bool NameEndsWith(const DnsName& name, const DnsName& suffix);
// Whether two names are equal, ignoring ASCII case.
bool SameName(const DnsName& a, const DnsName& b);

// One resource record; its RDATA stays in the message.
struct DnsRecord {
  DnsName owner;
  uint16_t type = 0;
  uint16_t rclass = 0;  // the cache-flush bit included
  uint32_t ttl = 0;
  size_t rdata = 0;  // where RDATA starts in the message
  size_t rdlen = 0;
};

// The RDATA of an SRV record: the port and the host that serve the instance.
struct SrvData {
  uint16_t port = 0;
  DnsName target;
};

// Walks the records of a response to a standard query: its answer, authority and
// additional records in order, after its questions. Anything else (shorter than a
// header, QR = 0, an opcode other than 0) has no records; a malformed response has
// those that come before the point where it breaks. msg must outlive the reader.
class ResponseReader {
 public:
  explicit ResponseReader(std::span<const uint8_t> msg);

  // The next record, or empty after the last one.
  std::optional<DnsRecord> Next();

  // The name a PTR record points to.
  std::optional<DnsName> Ptr(const DnsRecord& r) const;
  // The port and target of an SRV record.
  std::optional<SrvData> Srv(const DnsRecord& r) const;
  // The address of an A record, in host order.
  std::optional<uint32_t> A(const DnsRecord& r) const;

 private:
  // The name at off, whose own bytes must lie within r's RDATA (a pointer in it may
  // lead anywhere earlier).
  std::optional<DnsName> NameIn(const DnsRecord& r, size_t off) const;

  std::span<const uint8_t> msg_;
  size_t off_ = DnsHeaderSize;
  size_t left_ = 0;  // records not read yet
};

}  // namespace proto
