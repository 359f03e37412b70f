#include "advertise/dns.h"

#include "platform/text.h"
#include "platform/utf8.h"

namespace advertise {

namespace {

// Lower-cases one character for the host label and keeps it if it is a-z or 0-9.
// Only two characters outside ASCII lower-case into a-z: U+0130 and U+212A.
char hostChar(const platform::Utf8Char& c) {
  if (!c.valid) return '-';
  char32_t l = c.code;
  if (l >= 'A' && l <= 'Z') l += 'a' - 'A';
  if (l == 0x130) l = 'i';
  if (l == 0x212A) l = 'k';
  if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) return static_cast<char>(l);
  return '-';
}

void appendU16(std::vector<uint8_t>& msg, uint16_t v) {
  msg.push_back(static_cast<uint8_t>(v >> 8));
  msg.push_back(static_cast<uint8_t>(v));
}

void appendBytes(std::vector<uint8_t>& msg, std::span<const uint8_t> b) { msg.insert(msg.end(), b.begin(), b.end()); }

}  // namespace

std::string sanitize(std::string_view s) {
  std::string_view trimmed = platform::TrimSpace(s);
  if (trimmed.empty()) return "desktop";
  std::string out;
  for (size_t pos = 0; pos < trimmed.size();) {
    platform::Utf8Char c = platform::decodeUtf8(trimmed, pos);
    out.push_back(hostChar(c));
    pos += c.size;
  }
  return out;
}

std::string hostName(std::string_view instance) {
  std::string host(hostPrefix);
  host += sanitize(instance);
  host += hostSuffix;
  return host;
}

std::vector<uint8_t> encodeName(std::string_view name) {
  std::vector<uint8_t> out;
  for (std::string_view label : proto::SplitLabels(name)) {
    label = platform::cutUtf8(label, proto::MaxLabel);
    if (out.size() + 1 + label.size() + 1 > proto::MaxName) break;
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  return out;
}

std::string fitInstance(std::string_view instance) {
  // What the labels of the instance may take: the name's limit less the encoded
  // service name, which ends the full name.
  size_t budget = proto::MaxName - (proto::ServiceName.size() + 2);
  std::string out;
  for (std::string_view label : proto::SplitLabels(instance)) {
    label = platform::cutUtf8(label, proto::MaxLabel);
    if (1 + label.size() > budget) label = platform::cutUtf8(label, budget > 1 ? budget - 1 : 0);
    if (label.empty()) break;
    if (!out.empty()) out.push_back('.');
    out.append(label);
    budget -= 1 + label.size();
  }
  if (out.empty()) return std::string(fallbackInstance);
  return out;
}

void appendRR(std::vector<uint8_t>& msg, uint16_t rtype, uint16_t rclass, uint32_t ttlSecs) {
  appendU16(msg, rtype);
  appendU16(msg, rclass);
  appendU16(msg, static_cast<uint16_t>(ttlSecs >> 16));
  appendU16(msg, static_cast<uint16_t>(ttlSecs));
}

void appendRData(std::vector<uint8_t>& msg, std::span<const uint8_t> rdata) {
  appendU16(msg, static_cast<uint16_t>(rdata.size()));
  appendBytes(msg, rdata);
}

std::vector<uint8_t> buildResponse(std::string_view instance, uint16_t port, const IPv4& ip, std::string_view host) {
  std::string fqdn = fitInstance(instance);
  fqdn += '.';
  fqdn += proto::ServiceName;
  const std::vector<uint8_t> service = encodeName(proto::ServiceName);
  const std::vector<uint8_t> full = encodeName(fqdn);
  const std::vector<uint8_t> target = encodeName(host);

  // ID 0; QR and AA; no question; three answers; the TXT record as the one additional.
  std::vector<uint8_t> msg = {0, 0, 0x84, 0, 0, 0, 0, 3, 0, 0, 0, 1};
  msg.reserve(12 + 4 * full.size() + 2 * target.size() + service.size() + 4 * 10 + 6 + 4 + 1);

  appendBytes(msg, service);
  appendRR(msg, proto::TypePTR, proto::ClassIN, ttl);
  appendRData(msg, full);

  std::vector<uint8_t> srv = {0, 0, 0, 0, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  appendBytes(srv, target);
  appendBytes(msg, full);
  appendRR(msg, proto::TypeSRV, proto::ClassIN | proto::CacheFlush, ttl);
  appendRData(msg, srv);

  appendBytes(msg, target);
  appendRR(msg, proto::TypeA, proto::ClassIN | proto::CacheFlush, ttl);
  appendRData(msg, ip);

  // DNS-SD wants a TXT record for every service, even an empty one (one zero byte);
  // resolvers wait for it before they report the service.
  const uint8_t emptyTxt[1] = {0};
  appendBytes(msg, full);
  appendRR(msg, proto::TypeTXT, proto::ClassIN | proto::CacheFlush, ttl);
  appendRData(msg, emptyTxt);
  return msg;
}

bool isServiceQuery(std::span<const uint8_t> datagram) {
  if (datagram.size() < 12) return false;
  if ((datagram[2] & 0x80) != 0) return false;
  std::string_view bytes(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  return bytes.find(queryMarker) != std::string_view::npos;
}

}  // namespace advertise
