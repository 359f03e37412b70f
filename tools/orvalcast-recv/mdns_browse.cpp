#include "mdns_browse.h"

#include <algorithm>


namespace receiver {
namespace {

using proto::ClassIN;
using proto::TypeA;
using proto::TypePTR;
using proto::TypeSRV;
constexpr uint16_t ClassMask = static_cast<uint16_t>(~proto::CacheFlush);
constexpr size_t HeaderSize = 12;  // the DNS message header
constexpr size_t MaxNameBytes = proto::MaxName;
// More jumps than a 255-byte name can have labels means a pointer loop.
constexpr int MaxJumps = 128;

uint16_t Get16(std::span<const uint8_t> m, size_t off) { return static_cast<uint16_t>((m[off] << 8) | m[off + 1]); }
uint32_t Get32(std::span<const uint8_t> m, size_t off) {
  return (uint32_t{m[off]} << 24) | (uint32_t{m[off + 1]} << 16) | (uint32_t{m[off + 2]} << 8) | m[off + 3];
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameLabel(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

DnsName Split(std::string_view name) {
  const auto pieces = proto::SplitLabels(name);
  return DnsName(pieces.begin(), pieces.end());
}

// Whether name ends with the labels of suffix.
bool EndsWith(const DnsName& name, const DnsName& suffix) {
  if (name.size() < suffix.size()) return false;
  const size_t skip = name.size() - suffix.size();
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (!SameLabel(name[skip + i], suffix[i])) return false;
  }
  return true;
}

std::string Join(DnsName::const_iterator begin, DnsName::const_iterator end) {
  std::string out;
  for (auto it = begin; it != end; ++it) {
    if (!out.empty()) out += '.';
    out += *it;
  }
  return out;
}

// Keeps at most Browser::Keep entries, dropping the oldest.
template <class T>
void Bound(std::vector<T>& v, size_t keep) {
  if (v.size() > keep) v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() - keep));
}

}  // namespace

std::optional<DnsName> ReadName(std::span<const uint8_t> msg, size_t off, size_t* next) {
  DnsName labels;
  size_t pos = off;
  size_t bytes = 1;  // the final zero
  bool jumped = false;
  int jumps = 0;
  for (;;) {
    if (pos >= msg.size()) return std::nullopt;
    const uint8_t len = msg[pos];
    if (len == 0) {
      if (!jumped) *next = pos + 1;
      return labels;
    }
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= msg.size()) return std::nullopt;
      if (!jumped) *next = pos + 2;
      jumped = true;
      if (++jumps > MaxJumps) return std::nullopt;
      pos = static_cast<size_t>(((len & 0x3F) << 8) | msg[pos + 1]);
      continue;
    }
    if ((len & 0xC0) != 0) return std::nullopt;  // the reserved label types
    if (pos + 1 + len > msg.size()) return std::nullopt;
    bytes += 1 + len;
    if (bytes > MaxNameBytes) return std::nullopt;
    labels.emplace_back(reinterpret_cast<const char*>(msg.data() + pos + 1), len);
    pos += 1 + len;
  }
}

bool SameName(const DnsName& a, const DnsName& b) { return a.size() == b.size() && EndsWith(a, b); }

std::vector<uint8_t> BuildQuery(std::string_view service, bool unicastResponse) {
  // ID 0 and no flags: a plain multicast DNS query with one question.
  std::vector<uint8_t> q = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const std::string& label : Split(service)) {
    q.push_back(static_cast<uint8_t>(std::min<size_t>(label.size(), 63)));
    q.insert(q.end(), label.begin(), label.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(label.size(), 63)));
  }
  q.push_back(0);
  const uint16_t qclass = ClassIN | (unicastResponse ? 0x8000 : 0);
  q.insert(q.end(), {0, static_cast<uint8_t>(TypePTR), static_cast<uint8_t>(qclass >> 8), static_cast<uint8_t>(qclass)});
  return q;
}

Browser::Browser(std::string_view service, const OnLink* link) : service_(Split(service)), link_(link) {}

std::optional<FoundService> Browser::Take(std::span<const uint8_t> msg) {
  if (msg.size() < HeaderSize) return std::nullopt;
  const uint16_t flags = Get16(msg, 2);
  if ((flags & 0x8000) == 0) return std::nullopt;        // a query, our own included
  if (((flags >> 11) & 0xF) != 0) return std::nullopt;   // not a standard query's answer
  const size_t questions = Get16(msg, 4);
  const size_t records = size_t{Get16(msg, 6)} + Get16(msg, 8) + Get16(msg, 10);

  size_t off = HeaderSize;
  bool broken = false;
  for (size_t i = 0; i < questions && !broken; ++i) {
    size_t next = 0;
    if (!ReadName(msg, off, &next) || next + 4 > msg.size()) {
      broken = true;
    } else {
      off = next + 4;
    }
  }
  for (size_t i = 0; i < records && !broken; ++i) {
    size_t next = 0;
    auto owner = ReadName(msg, off, &next);
    if (!owner || next + 10 > msg.size()) break;
    const uint16_t type = Get16(msg, next);
    const uint16_t rclass = Get16(msg, next + 2);
    const uint32_t ttl = Get32(msg, next + 4);
    const size_t rdlen = Get16(msg, next + 8);
    const size_t rdata = next + 10;
    if (rdata + rdlen > msg.size()) break;
    if ((rclass & ClassMask) == ClassIN) addRecord(msg, std::move(*owner), type, ttl, rdata, rdlen);
    off = rdata + rdlen;
  }
  return complete();
}

void Browser::addRecord(std::span<const uint8_t> msg, DnsName owner, uint16_t type, uint32_t ttl, size_t rdata,
                        size_t rdlen) {
  // A name in RDATA may point anywhere earlier, but its own bytes lie within RDATA.
  auto nameIn = [&](size_t at) -> std::optional<DnsName> {
    size_t next = 0;
    auto name = ReadName(msg, at, &next);
    if (!name || next > rdata + rdlen) return std::nullopt;
    return name;
  };
  // TTL 0 is a goodbye: the record is gone.
  if (type == TypePTR && SameName(owner, service_)) {
    auto target = nameIn(rdata);
    if (!target) return;
    std::erase_if(instances_, [&](const DnsName& n) { return SameName(n, *target); });
    if (ttl > 0) instances_.push_back(std::move(*target));
    Bound(instances_, Keep);
  } else if (type == TypeSRV && rdlen >= 7 && EndsWith(owner, service_)) {
    auto target = nameIn(rdata + 6);
    if (!target || Get16(msg, rdata + 4) == 0) return;
    std::erase_if(srvs_, [&](const Srv& s) { return SameName(s.owner, owner); });
    if (ttl > 0) srvs_.push_back(Srv{std::move(owner), std::move(*target), Get16(msg, rdata + 4)});
    Bound(srvs_, Keep);
  } else if (type == TypeA && rdlen == 4) {
    const uint32_t ip = Get32(msg, rdata);
    if (!IsUnicastHost(ip) || (link_ && link_->IsBroadcast(ip))) return;
    std::erase_if(as_, [&](const A& a) { return a.ipv4 == ip && SameName(a.owner, owner); });
    if (ttl > 0) as_.push_back(A{std::move(owner), ip});
    Bound(as_, Keep);
  }
}

std::optional<FoundService> Browser::complete() const {
  for (const DnsName& inst : instances_) {
    auto srv = std::find_if(srvs_.begin(), srvs_.end(), [&](const Srv& s) { return SameName(s.owner, inst); });
    if (srv == srvs_.end()) continue;
    auto a = std::find_if(as_.begin(), as_.end(), [&](const A& r) { return SameName(r.owner, srv->target); });
    if (a == as_.end()) continue;
    // The instance is what comes before the service's labels.
    const size_t own = inst.size() > service_.size() && EndsWith(inst, service_) ? inst.size() - service_.size()
                                                                                    : inst.size();
    return FoundService{Join(inst.begin(), inst.begin() + static_cast<std::ptrdiff_t>(own)),
                        Join(srv->target.begin(), srv->target.end()), a->ipv4, srv->port};
  }
  return std::nullopt;
}

}  // namespace receiver
