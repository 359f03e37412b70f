/*
 * Pieces a service together from mDNS datagrams: Take passes each record of class IN to AddRecord,
 * which updates the lists of PTR, SRV and A records, and Complete then joins them by name. The
 * lists live on between calls, so the three kinds may arrive in any order and in separate
 * messages. Complete runs after the whole message, so a goodbye late in it still counts.
 */
#include "mdns_browse.h"

#include <algorithm>

namespace receiver {
namespace {

using proto::DnsName;
// mDNS uses the top bit of the class field as a cache-flush flag; without the mask, records
// carrying it would fail the ClassIN comparison.
constexpr uint16_t ClassMask = static_cast<uint16_t>(~proto::CacheFlush);

DnsName Split(std::string_view name) {
  const auto pieces = proto::SplitLabels(name);
  return DnsName(pieces.begin(), pieces.end());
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

Browser::Browser(std::string_view service, const OnLink* link) : service_(Split(service)), link_(link) {}

std::optional<FoundService> Browser::Take(std::span<const uint8_t> msg) {
  proto::ResponseReader reader(msg);
  while (auto record = reader.Next()) {
    if ((record->rclass & ClassMask) == proto::ClassIN) AddRecord(reader, std::move(*record));
  }
  return Complete();
}

void Browser::AddRecord(const proto::ResponseReader& reader, proto::DnsRecord r) {
  // TTL 0 is a goodbye: the record is gone.
  if (r.type == proto::TypePTR && proto::SameName(r.owner, service_)) {
    auto target = reader.Ptr(r);
    if (!target) return;
    // A repeated PTR moves to the back instead of being listed twice, and a goodbye only erases.
    std::erase_if(instances_, [&](const DnsName& n) { return proto::SameName(n, *target); });
    if (r.ttl > 0) instances_.push_back(std::move(*target));
    Bound(instances_, Keep);
  } else if (r.type == proto::TypeSRV && proto::NameEndsWith(r.owner, service_)) {
    auto srv = reader.Srv(r);
    if (!srv || srv->port == 0) return;
    std::erase_if(srvs_, [&](const Srv& s) { return proto::SameName(s.owner, r.owner); });
    if (r.ttl > 0) srvs_.push_back(Srv{std::move(r.owner), std::move(srv->target), srv->port});
    Bound(srvs_, Keep);
  } else if (auto ip = reader.A(r)) {
    if (!IsUnicastHost(*ip) || (link_ && link_->IsBroadcast(*ip))) return;
    // Matching on the address as well as the owner lets one host keep several addresses; Complete
    // takes the first in the list.
    std::erase_if(as_, [&](const A& a) { return a.ipv4 == *ip && proto::SameName(a.owner, r.owner); });
    if (r.ttl > 0) as_.push_back(A{std::move(r.owner), *ip});
    Bound(as_, Keep);
  }
}

std::optional<FoundService> Browser::Complete() const {
  for (const DnsName& inst : instances_) {
    auto srv = std::find_if(srvs_.begin(), srvs_.end(), [&](const Srv& s) { return proto::SameName(s.owner, inst); });
    if (srv == srvs_.end()) continue;
    auto a = std::find_if(as_.begin(), as_.end(), [&](const A& r) { return proto::SameName(r.owner, srv->target); });
    if (a == as_.end()) continue;
    // The instance is what comes before the service's labels.
    const size_t own = inst.size() > service_.size() && proto::NameEndsWith(inst, service_)
                           ? inst.size() - service_.size()
                           : inst.size();
    return FoundService{Join(inst.begin(), inst.begin() + static_cast<std::ptrdiff_t>(own)),
                        Join(srv->target.begin(), srv->target.end()), a->ipv4, srv->port};
  }
  return std::nullopt;
}

}  // namespace receiver
