// Datagrams from the mDNS group reach the query test unchecked, and instance
// names from the command line reach the message builder unchecked. Neither may
// read out of bounds, and every name written must obey the DNS limits: labels of
// 1 to 63 bytes whose length bytes match, names of at most 255 bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "advertise/host_name.h"
#include "proto/dns.h"

namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

// Walks the uncompressed name at off and returns the offset just past it.
size_t CheckName(const std::vector<uint8_t>& m, size_t off) {
  const size_t start = off;
  for (;;) {
    Require(off < m.size());
    const uint8_t len = m[off++];
    if (len == 0) break;
    Require(len <= proto::MaxLabel);
    Require(off + len <= m.size());
    off += len;
  }
  Require(off - start <= proto::MaxName);
  return off;
}

uint16_t U16(const std::vector<uint8_t>& m, size_t off) {
  Require(off + 2 <= m.size());
  return static_cast<uint16_t>(m[off] << 8 | m[off + 1]);
}

void CheckMessage(const std::vector<uint8_t>& m) {
  Require(m.size() >= 12);
  Require(U16(m, 6) == 3 && U16(m, 10) == 1);
  size_t off = 12;
  for (int i = 0; i < 4; ++i) {
    off = CheckName(m, off);
    const uint16_t type = U16(m, off);
    const size_t rdlen = U16(m, off + 8);
    off += 10;
    const size_t end = off + rdlen;
    Require(end <= m.size());
    if (type == proto::TypePTR) Require(CheckName(m, off) == end);
    if (type == proto::TypeSRV) Require(CheckName(m, off + 6) == end);
    off = end;
  }
  Require(off == m.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> datagram(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (proto::IsServiceQuery(datagram)) {
    Require(size >= 12 && (data[2] & 0x80) == 0);
    Require(text.find(proto::QueryMarker) != std::string_view::npos);
  }

  std::vector<uint8_t> name = proto::EncodeName(text);
  Require(CheckName(name, 0) == name.size());

  const std::string host = advertise::HostName(text);
  for (char c : host.substr(advertise::HostPrefix.size(), host.size() - advertise::HostPrefix.size() - advertise::HostSuffix.size())) {
    Require((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  }
  const uint16_t port = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  const std::vector<uint8_t> msg = proto::BuildResponse(text, port, proto::IPv4{10, 0, 0, 1}, host);
  CheckMessage(msg);
  // The phone's reader finds every record the sender wrote.
  proto::ResponseReader reader(msg);
  int records = 0;
  while (reader.Next()) ++records;
  Require(records == 4);
  return 0;
}
