/*
 * Writes and reads the DNS messages that announce and find the service. A record is written as its
 * owner name, then AppendRR, then AppendRData, and the fixed headers state counts that must match
 * what is appended. For reading, ResponseReader checks the header and skips the questions, Next
 * steps through the records, and Ptr, Srv and A interpret the RDATA on request. They work on the
 * whole message, since a compressed name may point outside its record.
 */
#include "proto/dns.h"

#include <algorithm>

#include "platform/text/utf8.h"
#include "platform/text/text.h"

namespace proto {

namespace {

// More jumps than a 255-byte name can have labels means a pointer loop.
constexpr int MaxJumps = 128;

void AppendU16(std::vector<uint8_t>& msg, uint16_t v) {
  msg.push_back(static_cast<uint8_t>(v >> 8));
  msg.push_back(static_cast<uint8_t>(v));
}

void AppendBytes(std::vector<uint8_t>& msg, std::span<const uint8_t> b) { msg.insert(msg.end(), b.begin(), b.end()); }

// Neither this nor Get32 checks bounds; the caller must know that the bytes are there.
uint16_t Get16(std::span<const uint8_t> m, size_t off) { return static_cast<uint16_t>((m[off] << 8) | m[off + 1]); }

uint32_t Get32(std::span<const uint8_t> m, size_t off) {
  return (uint32_t{m[off]} << 24) | (uint32_t{m[off + 1]} << 16) | (uint32_t{m[off + 2]} << 8) | m[off + 3];
}


// Only ASCII case is folded; bytes of other letters must match exactly.
bool SameLabel(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return platform::LowerAscii(x) == platform::LowerAscii(y); });
}

}  // namespace

std::vector<uint8_t> EncodeName(std::string_view name) {
  std::vector<uint8_t> out;
  for (std::string_view label : SplitLabels(name)) {
    // The limit also keeps the top two bits of the length byte clear, which on the wire would mark
    // a compression pointer.
    label = platform::CutUtf8(label, MaxLabel);
    // Counts the bytes so far, the length byte, the label and the final zero. The first label that
    // does not fit ends the name, so later ones are dropped even if they are shorter.
    if (out.size() + 1 + label.size() + 1 > MaxName) break;
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  return out;
}

// Encoding adds 2 bytes to a dotted name: each dot becomes a length byte, and the first length
// byte and the final zero are extra. So "a.b", 3 characters, takes 5 bytes.
std::string FitInstance(std::string_view instance) {
  // What the labels of the instance may take: the name's limit less the encoded
  // service name, which ends the full name.
  size_t budget = MaxName - (ServiceName.size() + 2);
  std::string out;
  for (std::string_view label : SplitLabels(instance)) {
    label = platform::CutUtf8(label, MaxLabel);
    // A label costs its size plus a length byte. With 10 bytes left, a 20-byte ASCII label is cut
    // to 9 and uses up the budget; the next one is cut to nothing and ends the loop. The
    // subtraction below therefore never wraps.
    if (1 + label.size() > budget) label = platform::CutUtf8(label, budget > 1 ? budget - 1 : 0);
    if (label.empty()) break;
    if (!out.empty()) out.push_back('.');
    out.append(label);
    budget -= 1 + label.size();
  }
  if (out.empty()) return std::string(FallbackInstance);
  return out;
}

void AppendRR(std::vector<uint8_t>& msg, uint16_t rtype, uint16_t rclass, uint32_t ttlSecs) {
  AppendU16(msg, rtype);
  AppendU16(msg, rclass);
  // The high half goes first, so a TTL of 120 is written as 0, 0, 0, 120.
  AppendU16(msg, static_cast<uint16_t>(ttlSecs >> 16));
  AppendU16(msg, static_cast<uint16_t>(ttlSecs));
}

void AppendRData(std::vector<uint8_t>& msg, std::span<const uint8_t> rdata) {
  // The length field has 16 bits, so rdata must be shorter than 65536 bytes.
  AppendU16(msg, static_cast<uint16_t>(rdata.size()));
  AppendBytes(msg, rdata);
}

std::vector<uint8_t> BuildResponse(std::string_view instance, uint16_t port, const IPv4& ip, std::string_view host) {
  std::string fqdn = FitInstance(instance);
  fqdn += '.';
  fqdn += ServiceName;
  const std::vector<uint8_t> service = EncodeName(ServiceName);
  // FitInstance has already made room for the service name, so EncodeName does not drop its labels
  // from the end.
  const std::vector<uint8_t> full = EncodeName(fqdn);
  const std::vector<uint8_t> target = EncodeName(host);

  // ID 0; QR and AA; no question; three answers; the TXT record as the one additional.
  std::vector<uint8_t> msg = {0, 0, 0x84, 0, 0, 0, 0, 3, 0, 0, 0, 1};
  // Only a capacity hint: the vector still grows if the sum falls short. The 10 is the fixed part
  // of a record, 8 bytes from AppendRR and 2 for the length.
  msg.reserve(DnsHeaderSize + 4 * full.size() + 2 * target.size() + service.size() + 4 * 10 + 6 + 4 + 1);

  AppendBytes(msg, service);
  // No cache-flush bit here: many hosts may publish a PTR record under the same service name, and
  // the bit would tell receivers to forget the others. The records below belong to this host
  // alone.
  AppendRR(msg, TypePTR, ClassIN, Ttl);
  AppendRData(msg, full);

  // Priority 0 and weight 0, then the port with its high byte first: 7000 (0x1B58) gives 0x1B,
  // 0x58.
  std::vector<uint8_t> srv = {0, 0, 0, 0, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  AppendBytes(srv, target);
  AppendBytes(msg, full);
  AppendRR(msg, TypeSRV, ClassIN | CacheFlush, Ttl);
  AppendRData(msg, srv);

  AppendBytes(msg, target);
  AppendRR(msg, TypeA, ClassIN | CacheFlush, Ttl);
  AppendRData(msg, ip);

  // DNS-SD wants a TXT record for every service, even an empty one (one zero byte);
  // resolvers wait for it before they report the service.
  const uint8_t emptyTxt[1] = {0};
  AppendBytes(msg, full);
  AppendRR(msg, TypeTXT, ClassIN | CacheFlush, Ttl);
  AppendRData(msg, emptyTxt);
  return msg;
}

std::vector<uint8_t> BuildQuery(std::string_view service, bool unicastResponse) {
  // ID 0 and no flags: a plain multicast DNS query with one question.
  std::vector<uint8_t> q = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  AppendBytes(q, EncodeName(service));
  AppendU16(q, TypePTR);
  // The top bit of the class field means cache flush in a record but asks for a unicast reply in a
  // question, so one constant serves both.
  AppendU16(q, static_cast<uint16_t>(ClassIN | (unicastResponse ? CacheFlush : 0)));
  return q;
}

bool IsServiceQuery(std::span<const uint8_t> datagram) {
  if (datagram.size() < DnsHeaderSize) return false;
  // The top bit of this byte is QR. It turns away responses, among them those of BuildResponse,
  // which carry 0x84 here.
  if ((datagram[2] & 0x80) != 0) return false;
  std::string_view bytes(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  return bytes.find(QueryMarker) != std::string_view::npos;
}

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
      // The caller goes on after the name's own bytes, so once a pointer has been followed, next
      // keeps the offset just past the first one.
      if (!jumped) *next = pos + 1;
      return labels;
    }
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= msg.size()) return std::nullopt;
      if (!jumped) *next = pos + 2;
      jumped = true;
      // A loop made only of pointers adds no bytes to the name, so the length limit would never
      // stop it; this count does.
      if (++jumps > MaxJumps) return std::nullopt;
      // The low 6 bits and the next byte form a 14-bit offset from the start of the message: C0 0C
      // leads to 12, just past the header.
      pos = static_cast<size_t>(((len & 0x3F) << 8) | msg[pos + 1]);
      continue;
    }
    if ((len & 0xC0) != 0) return std::nullopt;  // the reserved label types
    if (pos + 1 + len > msg.size()) return std::nullopt;
    bytes += 1 + len;
    if (bytes > MaxName) return std::nullopt;
    labels.emplace_back(reinterpret_cast<const char*>(msg.data() + pos + 1), len);
    pos += 1 + len;
  }
}

bool NameEndsWith(const DnsName& name, const DnsName& suffix) {
  if (name.size() < suffix.size()) return false;
  // Lines up whole labels from the right, so a label "xlocal" does not match "local". An empty
  // suffix matches every name.
  const size_t skip = name.size() - suffix.size();
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (!SameLabel(name[skip + i], suffix[i])) return false;
  }
  return true;
}

// With equal label counts nothing is skipped, so the suffix test compares every label.
bool SameName(const DnsName& a, const DnsName& b) { return a.size() == b.size() && NameEndsWith(a, b); }

// Each early return leaves left_ at 0, so Next reports no records and callers need no separate
// error check.
ResponseReader::ResponseReader(std::span<const uint8_t> msg) : msg_(msg) {
  if (msg.size() < DnsHeaderSize) return;
  const uint16_t flags = Get16(msg, 2);
  if ((flags & 0x8000) == 0) return;       // a query
  // Bits 11 to 14 are the opcode: 0x8400 >> 11 is 0x10, and its low four bits are 0, a standard
  // query.
  if (((flags >> 11) & 0xF) != 0) return;  // not a standard query's response
  const size_t questions = Get16(msg, 4);
  for (size_t i = 0; i < questions; ++i) {
    size_t next = 0;
    if (!ReadName(msg, off_, &next) || next + 4 > msg.size()) return;  // no record can be found after it
    // The 4 bytes after a question's name are its type and class; a question has no TTL or RDATA.
    off_ = next + 4;
  }
  // The three sections are counted as one run, so Next does not tell which section a record came
  // from.
  left_ = size_t{Get16(msg, 6)} + Get16(msg, 8) + Get16(msg, 10);
}

std::optional<DnsRecord> ResponseReader::Next() {
  if (left_ == 0) return std::nullopt;
  size_t next = 0;
  auto owner = ReadName(msg_, off_, &next);
  // Type, class, TTL and RDATA length take 10 bytes and must all be there before they are read
  // below. Without them the start of the next record is unknown, so the walk ends for good.
  if (!owner || next + 10 > msg_.size()) {
    left_ = 0;
    return std::nullopt;
  }
  DnsRecord r{std::move(*owner), Get16(msg_, next), Get16(msg_, next + 2), Get32(msg_, next + 4), next + 10,
              Get16(msg_, next + 8)};
  if (r.rdata + r.rdlen > msg_.size()) {
    left_ = 0;
    return std::nullopt;
  }
  // The step uses the stated length, not the content, so records of unknown types are passed over.
  off_ = r.rdata + r.rdlen;
  --left_;
  return r;
}

std::optional<DnsName> ResponseReader::NameIn(const DnsRecord& r, size_t off) const {
  size_t next = 0;
  auto name = ReadName(msg_, off, &next);
  // Only the name's own bytes, up to next, are held to the RDATA; the labels behind a pointer may
  // lie elsewhere. The record must come from this reader, since its offsets refer to msg_.
  if (!name || next > r.rdata + r.rdlen) return std::nullopt;
  return name;
}

std::optional<DnsName> ResponseReader::Ptr(const DnsRecord& r) const {
  if (r.type != TypePTR || r.rdlen == 0) return std::nullopt;
  return NameIn(r, r.rdata);
}

std::optional<SrvData> ResponseReader::Srv(const DnsRecord& r) const {
  // Priority, weight and port, then at least the target's final zero.
  if (r.type != TypeSRV || r.rdlen < 7) return std::nullopt;
  // The target follows 2 bytes each of priority, weight and port; the port is therefore read at
  // offset 4 below.
  auto target = NameIn(r, r.rdata + 6);
  if (!target) return std::nullopt;
  return SrvData{Get16(msg_, r.rdata + 4), std::move(*target)};
}

std::optional<uint32_t> ResponseReader::A(const DnsRecord& r) const {
  if (r.type != TypeA || r.rdlen != 4) return std::nullopt;
  return Get32(msg_, r.rdata);
}

}  // namespace proto
