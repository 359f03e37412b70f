#pragma once
// A strict reader of the responder's answer message for the tests: it walks
// every name and record and fails on anything DNS would reject.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dns_test {

struct Record {
  std::vector<std::string> owner;  // labels
  uint16_t type = 0;
  uint16_t rclass = 0;
  uint32_t ttl = 0;
  std::vector<uint8_t> rdata;
  size_t rdataOffset = 0;  // where rdata starts in the message
};

struct Message {
  uint16_t id = 0, flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
  std::vector<Record> records;  // answers, then additionals
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> msg) : m_(msg) {}

  // Labels of the uncompressed name at off; every label 1..63 bytes, the whole
  // name at most 255 bytes. Moves off past the name.
  std::optional<std::vector<std::string>> name(size_t& off) const {
    std::vector<std::string> labels;
    size_t start = off;
    for (;;) {
      if (off >= m_.size()) return std::nullopt;
      uint8_t len = m_[off++];
      if (len == 0) break;
      if (len > 63 || off + len > m_.size()) return std::nullopt;
      labels.emplace_back(reinterpret_cast<const char*>(&m_[off]), len);
      off += len;
    }
    if (off - start > 255) return std::nullopt;
    return labels;
  }

  std::optional<Message> message() const {
    Message msg;
    if (m_.size() < 12) return std::nullopt;
    auto u16 = [&](size_t o) { return static_cast<uint16_t>(m_[o] << 8 | m_[o + 1]); };
    msg.id = u16(0), msg.flags = u16(2), msg.qd = u16(4), msg.an = u16(6), msg.ns = u16(8), msg.ar = u16(10);
    size_t off = 12;
    for (int i = 0; i < msg.an + msg.ns + msg.ar; ++i) {
      Record r;
      auto owner = name(off);
      if (!owner || off + 10 > m_.size()) return std::nullopt;
      r.owner = *owner;
      r.type = u16(off), r.rclass = u16(off + 2);
      r.ttl = static_cast<uint32_t>(u16(off + 4)) << 16 | u16(off + 6);
      size_t len = u16(off + 8);
      off += 10;
      if (off + len > m_.size()) return std::nullopt;
      r.rdataOffset = off;
      r.rdata.assign(m_.begin() + static_cast<long>(off), m_.begin() + static_cast<long>(off + len));
      off += len;
      msg.records.push_back(std::move(r));
    }
    if (off != m_.size()) return std::nullopt;
    return msg;
  }

 private:
  std::span<const uint8_t> m_;
};

}  // namespace dns_test
