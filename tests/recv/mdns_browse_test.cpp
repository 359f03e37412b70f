#include "orvalcast-recv/mdns_browse.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace receiver {
namespace {

constexpr uint16_t A = 1, PTR = 12, TXT = 16, SRV = 33;
constexpr uint16_t IN = 1, FLUSH = 0x8000;
constexpr uint16_t Answer = 0x8400;  // QR and AA

// Writes DNS messages by hand, compression pointers included, so the fixtures do
// not depend on any encoder under test.
class Msg {
 public:
  Msg(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
    for (uint16_t v : {uint16_t{0}, flags, qd, an, ns, ar}) U16(v);
  }
  // The labels, then either a pointer to `to` or the final zero; returns where the
  // name begins, for later pointers.
  size_t Name(const std::vector<std::string>& labels, std::optional<size_t> to = std::nullopt) {
    const size_t at = b.size();
    for (const auto& l : labels) {
      b.push_back(static_cast<uint8_t>(l.size()));
      b.insert(b.end(), l.begin(), l.end());
    }
    if (to) {
      U16(static_cast<uint16_t>(0xC000 | *to));
    } else {
      b.push_back(0);
    }
    return at;
  }
  // TYPE, CLASS, TTL and a length to be filled in by End.
  void Rr(uint16_t type, uint16_t cls, uint32_t ttl) {
    U16(type), U16(cls), U16(static_cast<uint16_t>(ttl >> 16)), U16(static_cast<uint16_t>(ttl));
    rdlen_ = b.size();
    U16(0);
  }
  void End() {
    const size_t n = b.size() - rdlen_ - 2;
    b[rdlen_] = static_cast<uint8_t>(n >> 8);
    b[rdlen_ + 1] = static_cast<uint8_t>(n);
  }
  void U16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  }
  void Bytes(std::initializer_list<uint8_t> v) { b.insert(b.end(), v); }

  std::vector<uint8_t> b;

 private:
  size_t rdlen_ = 0;
};

const std::vector<std::string> Service = {"_orvalcast", "_udp", "local"};

std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The sender's own answer: every name in full, PTR, SRV and A as answers, an
// empty TXT record as additional.
std::vector<uint8_t> BuiltinAnswer() {
  Msg m(Answer, 0, 3, 0, 1);
  m.Name(Service), m.Rr(PTR, IN, 120), m.Name(Cat({"Desk"}, Service)), m.End();
  m.Name(Cat({"Desk"}, Service)), m.Rr(SRV, IN | FLUSH, 120);
  m.Bytes({0, 0, 0, 0, 0xb2, 0x6e}), m.Name({"orvalcast-desk", "local"}), m.End();
  m.Name({"orvalcast-desk", "local"}), m.Rr(A, IN | FLUSH, 120), m.Bytes({192, 168, 1, 20}), m.End();
  m.Name(Cat({"Desk"}, Service)), m.Rr(TXT, IN | FLUSH, 4500), m.Bytes({0}), m.End();
  return m.b;
}

// The shape another responder gives: the question echoed, names compressed
// against each other, SRV, TXT and A in the additional section, an instance
// label holding a space and a dot, the A record first among the additional ones.
std::vector<uint8_t> CompressedAnswer() {
  Msg m(Answer, 1, 1, 0, 3);
  const size_t svc = m.Name(Service);
  m.U16(PTR), m.U16(IN);
  m.Name({}, svc), m.Rr(PTR, IN, 4500);
  const size_t inst = m.b.size();
  m.Name({"Living Room.2"}, svc), m.End();  // _orvalcast._udp.local by pointer
  const size_t host = m.b.size();
  m.Name({"livingroom"}, svc + 1 + 10 + 1 + 4);  // "local" by pointer into the service name
  m.Rr(A, IN | FLUSH, 120), m.Bytes({10, 77, 0, 1}), m.End();
  m.Name({}, inst), m.Rr(SRV, IN | FLUSH, 120), m.Bytes({0, 0, 0, 0, 0xb7, 0x93}), m.Name({}, host), m.End();
  m.Name({}, inst), m.Rr(TXT, IN | FLUSH, 4500), m.Bytes({0}), m.End();
  return m.b;
}

TEST(Browser, FindsTheServiceInEitherShape) {
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    FoundService want;
  };
  const Case cases[] = {
      {"names in full", BuiltinAnswer(), {"Desk", "orvalcast-desk.local", 0xC0A80114, 45678}},
      {"compressed, additional section", CompressedAnswer(), {"Living Room.2", "livingroom.local", 0x0A4D0001, 0xb793}},
  };
  for (const auto& c : cases) {
    Browser b;
    auto f = b.Take(c.msg);
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->instance, c.want.instance) << c.name;
    EXPECT_EQ(f->host, c.want.host) << c.name;
    EXPECT_EQ(f->ipv4, c.want.ipv4) << c.name;
    EXPECT_EQ(f->port, c.want.port) << c.name;
  }
}

TEST(Browser, CollectsRecordsOverSeveralMessages) {
  Msg ptr(Answer, 0, 1, 0, 0);
  ptr.Name(Service), ptr.Rr(PTR, IN, 120), ptr.Name(Cat({"Desk"}, Service)), ptr.End();
  // Another responder's names differ in case: DNS names compare without it.
  Msg srv(Answer, 0, 1, 0, 0);
  srv.Name(Cat({"DESK"}, {"_Orvalcast", "_UDP", "Local"})), srv.Rr(SRV, IN | FLUSH, 120);
  srv.Bytes({0, 0, 0, 0, 0x12, 0x34}), srv.Name({"Host", "local"}), srv.End();
  Msg a(Answer, 0, 2, 0, 0);
  a.Name({"other", "local"}), a.Rr(A, IN, 120), a.Bytes({10, 0, 0, 9}), a.End();
  a.Name({"host", "LOCAL"}), a.Rr(A, IN, 120), a.Bytes({10, 0, 0, 7}), a.End();

  Browser b;
  EXPECT_FALSE(b.Take(ptr.b));
  EXPECT_FALSE(b.Take(srv.b));
  auto f = b.Take(a.b);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->instance, "Desk");
  EXPECT_EQ(f->ipv4, 0x0A000007u);
  EXPECT_EQ(f->port, 0x1234);
}

TEST(Browser, IgnoresWhatIsNotAnAnswerForTheService) {
  // A query carrying the whole answer as known answers must not count.
  auto query = BuiltinAnswer();
  query[2] = 0, query[3] = 0;
  // An answer for another service type.
  Msg other(Answer, 0, 3, 0, 0);
  other.Name({"_other", "_udp", "local"}), other.Rr(PTR, IN, 120), other.Name({"X", "_other", "_udp", "local"}), other.End();
  other.Name({"X", "_other", "_udp", "local"}), other.Rr(SRV, IN, 120), other.Bytes({0, 0, 0, 0, 0, 80});
  other.Name({"x", "local"}), other.End();
  other.Name({"x", "local"}), other.Rr(A, IN, 120), other.Bytes({10, 0, 0, 1}), other.End();
  // The service's records in another class.
  auto chaos = BuiltinAnswer();
  chaos[12 + 23 + 3] = 3;  // the PTR record's class: CH
  // A goodbye (TTL 0) for the instance, after the records that announced it.
  Msg bye(Answer, 0, 1, 0, 0);
  bye.Name(Service), bye.Rr(PTR, IN, 0), bye.Name(Cat({"Desk"}, Service)), bye.End();
  // An opcode other than a standard query's.
  auto update = BuiltinAnswer();
  update[2] |= 0x28;
  auto headerOnly = BuiltinAnswer();
  headerOnly.resize(12);

  for (const auto& [name, msgs] : std::vector<std::pair<const char*, std::vector<std::vector<uint8_t>>>>{
           {"query with known answers", {query}},
           {"another service", {other.b}},
           {"class CH", {chaos}},
           {"opcode 5", {update}},
           {"header only", {headerOnly}},
           {"short", {{0, 0, 0x84}}},
       }) {
    Browser b;
    for (const auto& m : msgs) EXPECT_FALSE(b.Take(m)) << name;
  }
  Browser b;
  EXPECT_TRUE(b.Take(BuiltinAnswer()));
  EXPECT_FALSE(b.Take(bye.b)) << "the instance said goodbye";
}

// An answer may name the instance's port and address, but not port 0 or an address
// that is not one host's: a register sent there reaches nobody, or everybody. Such
// records are passed over, and a good answer after them is still found.
TEST(Browser, IgnoresPortZeroAndAddressesThatAreNotOneHost) {
  auto answer = [](uint16_t port, std::array<uint8_t, 4> ip) {
    Msg m(Answer, 0, 3, 0, 0);
    m.Name(Service), m.Rr(PTR, IN, 120), m.Name(Cat({"Desk"}, Service)), m.End();
    m.Name(Cat({"Desk"}, Service)), m.Rr(SRV, IN | FLUSH, 120);
    m.Bytes({0, 0, 0, 0, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)});
    m.Name({"desk", "local"}), m.End();
    m.Name({"desk", "local"}), m.Rr(A, IN | FLUSH, 120), m.Bytes({ip[0], ip[1], ip[2], ip[3]}), m.End();
    return m.b;
  };
  // The one network we are on: 10.77.0.0/24.
  const OnLink link({{0x0A4D0002, 24}});
  struct Case {
    const char* name;
    uint16_t port;
    std::array<uint8_t, 4> ip;
  };
  const Case cases[] = {
      {"port 0", 0, {10, 77, 0, 1}},
      {"mDNS group", 45678, {224, 0, 0, 251}},
      {"other multicast", 45678, {239, 1, 2, 3}},
      {"limited broadcast", 45678, {255, 255, 255, 255}},
      {"our network's broadcast", 45678, {10, 77, 0, 255}},
      {"this network", 45678, {0, 0, 0, 0}},
      {"reserved", 45678, {240, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    Browser b(proto::ServiceName, &link);
    EXPECT_FALSE(b.Take(answer(c.port, c.ip))) << c.name;
    auto f = b.Take(answer(45678, {10, 77, 0, 1}));
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->ipv4, 0x0A4D0001u) << c.name;
    EXPECT_EQ(f->port, 45678) << c.name;
  }
}

// Every cut of an answer stops somewhere inside a name, a record header or RDATA;
// none may be read past its end, and none holds the whole answer.
TEST(Browser, TruncatedAnswersAreSafe) {
  Msg m(Answer, 0, 3, 0, 0);
  m.Name(Service), m.Rr(PTR, IN, 120), m.Name(Cat({"Desk"}, Service)), m.End();
  m.Name(Cat({"Desk"}, Service)), m.Rr(SRV, IN, 120), m.Bytes({0, 0, 0, 0, 1, 1}), m.Name({"h", "local"}), m.End();
  m.Name({"h", "local"}), m.Rr(A, IN, 120), m.Bytes({1, 2, 3, 4}), m.End();
  for (size_t n = 0; n < m.b.size(); ++n) {
    Browser b;
    EXPECT_FALSE(b.Take(std::span<const uint8_t>(m.b.data(), n))) << n << " bytes";
  }
  Browser b;
  EXPECT_TRUE(b.Take(m.b));
}

}  // namespace
}  // namespace receiver
