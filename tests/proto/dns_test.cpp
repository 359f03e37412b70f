/*
 * Checks the DNS message code first against bytes written by hand, then against itself. The tables
 * fix what BuildResponse, EncodeName, BuildQuery, IsServiceQuery and ReadName must produce or
 * refuse, including cut, looping and over-long input. Where whole messages would be too long to
 * spell out, dns_test::Reader decodes them and the labels are compared instead. The round-trip
 * tests then feed the encoders' output to ReadName and ResponseReader, so both directions must
 * agree on the same bytes.
 */
#include "proto/dns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "proto/dns_reader.h"

namespace proto {
namespace {

using namespace std::string_view_literals;
using dns_test::Reader;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Joins the parts into one buffer. Literals holding a zero byte need the sv suffix: a string_view
// made from a plain char pointer ends at the first zero, so a header starting with 0x00 would come
// out empty.
std::vector<uint8_t> Bytes(std::initializer_list<std::string_view> parts) {
  std::vector<uint8_t> out;
  for (std::string_view p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Steps from one lead byte to the next, taking each character's length from its lead byte. "é" is
// C3 A9; cut to C3 alone it asks for two bytes where one is left, and the check fails.
bool ValidUtf8(std::string_view s) {
  // A label cut in the middle of a character would end in a broken sequence.
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    // Length 0 marks a byte from 0x80 to 0xBF, which can continue a character but not start one.
    if (n == 0 || i + n > s.size()) return false;
    i += n;
  }
  return true;
}

// The number in the name is the size on the wire: 1+10 for the first label, 1+4 and 1+5 for the
// next two, and the final zero make 23. desk28 and host22 below are named the same way.
const std::string_view Service23 = "\x0a_orvalcast\x04_udp\x05local\x00"sv;

TEST(BuildResponse, DeskExampleByteForByte) {
  const std::string_view desk28 = "\x04" "Desk"sv;
  const std::string_view host22 = "\x0e" "orvalcast-desk\x05local\x00"sv;
  // Names are written in full each time, without compression pointers. Both 0x1c lengths mean 28
  // bytes, but for different reasons: the PTR data is desk28 plus Service23, 5 + 23, while the SRV
  // data is 6 bytes of priority, weight and port plus the 22 of the host. 0xb26e is port 45678.
  std::vector<uint8_t> want = Bytes({
      "\x00\x00\x84\x00\x00\x00\x00\x03\x00\x00\x00\x01"sv,  // header, one additional
      Service23, "\x00\x0c\x00\x01\x00\x00\x00\x78"sv, "\x00\x1c"sv, desk28, Service23,
      desk28, Service23, "\x00\x21\x80\x01\x00\x00\x00\x78"sv, "\x00\x1c"sv, "\x00\x00\x00\x00\xb2\x6e"sv, host22,
      host22, "\x00\x01\x80\x01\x00\x00\x00\x78"sv, "\x00\x04\xc0\xa8\x01\x14"sv,
      desk28, Service23, "\x00\x10\x80\x01\x00\x00\x00\x78"sv, "\x00\x01\x00"sv,  // empty TXT
  });
  // 12 header bytes, then 61 for PTR, 66 for SRV, 36 for A and 39 for TXT. This checks the table
  // itself, so a slip in the expected bytes shows before the response is compared with them.
  ASSERT_EQ(want.size(), 214u);

  std::vector<uint8_t> got = BuildResponse("Desk", 45678, IPv4{192, 168, 1, 20}, "orvalcast-desk.local");
  EXPECT_THAT(got, ElementsAreArray(want));
}

// Lets a label list stand inside EXPECT_EQ: the call's parentheses keep the commas in the braces
// from splitting the macro's arguments.
std::vector<std::string> Labels(std::initializer_list<std::string> l) { return l; }

// A dot in the instance starts a new label, while spaces and non-ASCII bytes are kept as given.
// The host name is passed in by the test, so hostLabel only proves that it reaches the SRV target
// and the A owner, not how it is derived.
TEST(BuildResponse, NamesFromTheInstance) {
  struct Case {
    std::string instance;
    std::vector<std::string> instanceLabels;
    std::string hostLabel;
  };
  const Case cases[] = {
      {"Living.Room", {"Living", "Room"}, "orvalcast-living-room"},
      {" Desk ", {" Desk "}, "orvalcast-desk"},
      // No label of its own: publish the default name, not the bare service.
      {"", {"Desktop"}, "orvalcast-desktop"},
      {"...", {"Desktop"}, "orvalcast----"},
      {"Büro PC", {"Büro PC"}, "orvalcast-b-ro-pc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instance);
    std::vector<uint8_t> msg = BuildResponse(c.instance, 1, IPv4{10, 0, 0, 1}, c.hostLabel + ".local");
    auto m = Reader(msg).message();
    ASSERT_TRUE(m);
    // The indexes below rely on the order PTR, SRV, A, TXT. A shorter list must end the test here,
    // before records[3] is read.
    ASSERT_EQ(m->records.size(), 4u);
    std::vector<std::string> full = c.instanceLabels;
    full.insert(full.end(), {"_orvalcast", "_udp", "local"});

    size_t off = m->records[0].rdataOffset;
    EXPECT_EQ(Reader(msg).name(off), full);      // PTR target
    EXPECT_EQ(m->records[1].owner, full);        // SRV owner
    EXPECT_EQ(m->records[3].owner, full);        // TXT owner
    // The SRV target follows three 16-bit fields: priority, weight and port.
    off = m->records[1].rdataOffset + 6;
    EXPECT_EQ(Reader(msg).name(off), Labels({c.hostLabel, "local"}));  // SRV target
    EXPECT_EQ(m->records[2].owner, Labels({c.hostLabel, "local"}));    // A owner
  }
}

// Over-long instance names are shortened, never written beyond DNS limits.
TEST(BuildResponse, LongNamesStayWithinLimits) {
  // The cases break the two limits separately and together: one label over 63 bytes, or a sum over
  // 255. Ten labels of 40 are each legal, yet take 10 * 41 = 410 bytes. The last case is 65 bytes
  // long, so its cut falls among the invalid bytes.
  const std::string cases[] = {
      std::string(300, 'x'),
      Repeat("é", 100),                         // 200 bytes of 2-byte characters
      Repeat("€", 30) + "." + Repeat("€", 30),  // 90-byte labels of 3-byte characters
      Repeat(std::string(40, 'a') + ".", 10),   // many labels, too long together
      Repeat("a.", 200),
      std::string(62, 'b') + "\xff\xfe\xfd",    // invalid bytes are characters too
  };
  for (const std::string& instance : cases) {
    SCOPED_TRACE(instance);
    // The raw instance goes into the host name too, so the host is put through the same limits.
    const std::string hostLabel = "orvalcast-" + instance;
    std::vector<uint8_t> msg = BuildResponse(instance, 9, IPv4{10, 0, 0, 1}, hostLabel);
    auto m = Reader(msg).message();  // fails on a label > 63 or a name > 255
    ASSERT_TRUE(m);
    ASSERT_EQ(m->records.size(), 4u);

    const std::vector<std::string>& full = m->records[1].owner;
    // At least one instance label must survive before the three of the service; shortening may not
    // eat into the service name, or browsers would not match it.
    ASSERT_GE(full.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(full.end() - 3, full.end()), ElementsAre("_orvalcast", "_udp", "local"));
    std::vector<std::string> given;
    for (std::string_view l : proto::SplitLabels(instance)) given.emplace_back(l);
    // Labels are compared by position, so a label may lose its tail and trailing instance labels
    // may go, but none may be changed. rfind(x, 0) == 0 means "starts with x".
    for (size_t i = 0; i + 3 < full.size(); ++i) {
      EXPECT_EQ(given[i].rfind(full[i], 0), 0u) << "label " << i << " is not a prefix of the given one";
      // A given label that is already broken has no character boundaries to keep.
      if (ValidUtf8(given[i])) {
        EXPECT_TRUE(ValidUtf8(full[i])) << "label " << i << " cut inside a character";
      }
    }
    EXPECT_EQ(m->records[3].owner, full);

    const std::vector<std::string>& host = m->records[2].owner;
    ASSERT_GE(host.size(), 1u);
    EXPECT_EQ(hostLabel.rfind(host[0], 0), 0u) << "the host's first label is not a prefix of the given one";
  }
}

// Empty labels vanish, so "a..b." encodes like "a.b" and "..." like the root name. A label of 64
// bytes is cut to 63, but the one ending in "é" is cut to 62 (0x3e) to keep the character whole.
// With full labels a fourth would need 4 * 64 + 1 = 257 bytes, so the name stops after three.
TEST(EncodeName, Table) {
  struct Case {
    std::string name;
    std::vector<uint8_t> want;
  };
  const std::string l63(63, 'a');
  const std::string l64(64, 'a');
  // 62 ASCII bytes then a 2-byte character: cutting at 63 would split it.
  const std::string split = std::string(62, 'c') + "é";
  const Case cases[] = {
      {"a..b.", {1, 'a', 1, 'b', 0}},
      {"", {0}},
      {"...", {0}},
      {".local", Bytes({"\x05local\x00"sv})},
      {"_orvalcast._udp.local", Bytes({Service23})},
      {"Büro", Bytes({"\x05" "B\xc3\xbcro\x00"sv})},
      {"A B", {3, 'A', ' ', 'B', 0}},
      {l63, Bytes({"\x3f"sv, l63, "\x00"sv})},
      {l64 + ".x", Bytes({"\x3f"sv, l63, "\x01x\x00"sv})},
      {split, Bytes({"\x3e"sv, std::string(62, 'c'), "\x00"sv})},
      // Five full labels take 321 bytes: only three fit in 255.
      {Repeat(l63 + ".", 5), Bytes({"\x3f"sv, l63, "\x3f"sv, l63, "\x3f"sv, l63, "\x00"sv})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(EncodeName(c.name), ElementsAreArray(c.want));
  }
}

// The test for a query is deliberately shallow: at least 12 bytes, the top bit of byte 2 clear,
// and the bytes of "_orvalcast" anywhere. Neither the counts nor the label structure matter, which
// is why a marker inside a longer label still counts.
TEST(IsServiceQuery, Table) {
  auto dgram = [](std::initializer_list<std::string_view> parts) { return Bytes(parts); };
  // A standard PTR question for the service.
  const std::vector<uint8_t> ptrQuestion =
      dgram({"\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00"sv, Service23, "\x00\x0c\x00\x01"sv});
  std::vector<uint8_t> answer = ptrQuestion;
  // 0x84 sets the response bit. The rest stays equal to ptrQuestion, so that flag alone must turn
  // the result to false.
  answer[2] = 0x84;
  std::vector<uint8_t> noMarker = dgram({"\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00"sv,
                                         "\x07_airplay\x04_tcp\x05local\x00\x00\x0c\x00\x01"sv});
  struct Case {
    const char* what;
    std::vector<uint8_t> d;
    bool want;
  };
  // In the case of exactly 12 bytes, byte 2 is the marker's own '_' (0x5F). Its top bit is clear,
  // so the datagram passes as a query, and the search must start at byte 0 to find the marker.
  const Case cases[] = {
      {"ptr question", ptrQuestion, true},
      {"answer with the marker", answer, false},
      {"qr bit alone", dgram({"\x00\x00\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00_orvalcast"sv}), false},
      {"other flag bits set", dgram({"\x12\x34\x7f\xff\xff\xff\xff\xff\xff\xff\xff\xff_orvalcast"sv}), true},
      {"query without marker", noMarker, false},
      {"11 bytes with marker", dgram({"x_orvalcast"sv}), false},
      {"12 bytes, marker in the header", dgram({"xx_orvalcast"sv}), true},
      {"marker inside a longer label", dgram({std::string(12, '\0'), "\x0ex_orvalcast_yz"sv}), true},
      {"marker at the very end", dgram({std::string(40, '\0'), "_orvalcast"sv}), true},
      {"marker cut short", dgram({std::string(12, '\0'), "_orvalcas"sv}), false},
      {"other case", dgram({std::string(12, '\0'), "_ORVALCAST"sv}), false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsServiceQuery(c.d), c.want);
  }
}

TEST(ReadName, PointersAndLimits) {
  using Labels = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    size_t off;
    std::optional<Labels> want;
    size_t next;
  };
  // Twelve bytes stand in for the header, so the first byte of each tail is at offset 12 and the
  // pointer bytes 0xC0, 12 lead back to it.
  const std::vector<uint8_t> head(12, 0);
  auto with = [&](std::initializer_list<uint8_t> tail) {
    auto v = head;
    v.insert(v.end(), tail);
    return v;
  };
  std::vector<uint8_t> long_name = head;
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'a');
  }
  long_name.push_back(0);
  std::vector<uint8_t> just_fits = head;
  for (int i = 0; i < 4; ++i) {
    just_fits.push_back(i < 3 ? 63 : 61);
    just_fits.insert(just_fits.end(), i < 3 ? 63 : 61, 'a');
  }
  just_fits.push_back(0);  // 3*64 + 62 + 1 = 255 bytes

  // next is where reading goes on after the name, so with a pointer it is just behind the first
  // pointer, not behind the target. In "pointer after a label" the name starts at 15, its pointer
  // fills 17 and 18, and next is 19. Forward pointers are followed; loops must end in nullopt
  // instead of running on.
  const Case cases[] = {
      {"plain", with({1, 'a', 2, 'b', 'c', 0}), 12, Labels{"a", "bc"}, 18},
      {"root", with({0}), 12, Labels{}, 13},
      {"pointer after a label", with({1, 'x', 0, 1, 'y', 0xC0, 12}), 15, Labels{"y", "x"}, 19},
      {"pointer to a pointer", with({1, 'x', 0, 0xC0, 12, 0xC0, 15}), 17, Labels{"x"}, 19},
      {"pointer forward", with({0xC0, 14, 1, 'z', 0}), 12, Labels{"z"}, 14},
      {"pointer to itself", with({0xC0, 12}), 12, std::nullopt, 0},
      {"two pointers in a loop", with({0xC0, 14, 1, 'a', 0xC0, 12}), 12, std::nullopt, 0},
      {"pointer past the end", with({0xC0, 99}), 12, std::nullopt, 0},
      {"pointer cut in half", with({1, 'a', 0xC0}), 12, std::nullopt, 0},
      {"label past the end", with({5, 'a', 'b'}), 12, std::nullopt, 0},
      {"no final zero", with({1, 'a'}), 12, std::nullopt, 0},
      {"extended label type", with({0x41, 'a', 0}), 12, std::nullopt, 0},
      {"name of 255 bytes", just_fits, 12, Labels{std::string(63, 'a'), std::string(63, 'a'), std::string(63, 'a'),
                                                std::string(61, 'a')}, just_fits.size()},
      {"name over 255 bytes", long_name, 12, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    size_t next = 0;
    auto got = ReadName(c.msg, c.off, &next);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    // After a refused name next has no agreed value and is not checked.
    if (!got) continue;
    EXPECT_EQ(*got, *c.want) << c.name;
    EXPECT_EQ(next, c.next) << c.name;
  }
}

TEST(BuildQuery, OnePtrQuestion) {
  const std::vector<uint8_t> name = {10, '_', 'o', 'r', 'v', 'a', 'l', 'c', 'a', 's', 't', 4, '_', 'u', 'd', 'p',
                                     5,  'l', 'o', 'c', 'a', 'l', 0};
  std::vector<uint8_t> qm = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  qm.insert(qm.end(), name.begin(), name.end());
  qm.insert(qm.end(), {0, 12, 0, 1});
  EXPECT_EQ(BuildQuery(ServiceName, false), qm);
  auto qu = qm;
  // The last two bytes are the class. Its top bit asks for a unicast reply, and nothing else may
  // differ between the two queries.
  qu[qu.size() - 2] = 0x80;
  EXPECT_EQ(BuildQuery(ServiceName, true), qu);
}


// What the sender announces, read back the way the phone reads it.
TEST(RoundTrip, ResponseReadsBackAsAnnounced) {
  const std::vector<uint8_t> msg = BuildResponse("Living.Room", 45678, IPv4{192, 168, 1, 20}, "orvalcast-living-room.local");
  ResponseReader reader(msg);
  const DnsName service = {"_orvalcast", "_udp", "local"};
  const DnsName instance = {"Living", "Room", "_orvalcast", "_udp", "local"};
  const DnsName host = {"orvalcast-living-room", "local"};

  auto ptr = reader.Next();
  ASSERT_TRUE(ptr);
  EXPECT_EQ(ptr->owner, service);
  EXPECT_EQ(ptr->type, TypePTR);
  EXPECT_EQ(ptr->rclass, ClassIN);
  EXPECT_EQ(ptr->ttl, Ttl);
  EXPECT_EQ(reader.Ptr(*ptr), instance);

  auto srv = reader.Next();
  ASSERT_TRUE(srv);
  EXPECT_EQ(srv->owner, instance);
  // The SRV record belongs to this instance alone and carries the cache-flush bit. The PTR owner
  // is shared by all senders, so its class above must be plain ClassIN.
  EXPECT_EQ(srv->rclass, ClassIN | CacheFlush);
  auto srvData = reader.Srv(*srv);
  ASSERT_TRUE(srvData);
  EXPECT_EQ(srvData->port, 45678);
  EXPECT_EQ(srvData->target, host);

  auto a = reader.Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->owner, host);
  EXPECT_EQ(reader.A(*a), 0xC0A80114u);
  // Each decoder takes only its own type.
  EXPECT_FALSE(reader.Ptr(*a));
  EXPECT_FALSE(reader.Srv(*a));
  EXPECT_FALSE(reader.A(*srv));

  auto txt = reader.Next();
  ASSERT_TRUE(txt);
  EXPECT_EQ(txt->type, TypeTXT);
  EXPECT_EQ(txt->owner, instance);
  // An empty TXT record still holds one byte, the zero length of an empty string.
  EXPECT_EQ(txt->rdlen, 1u);
  EXPECT_FALSE(reader.Next());
}

TEST(RoundTrip, NamesReadBackAsEncoded) {
  const std::string cases[] = {"", "local", "_orvalcast._udp.local", "Büro PC._orvalcast._udp.local",
                               std::string(63, 'a') + "." + std::string(10, 'b')};
  for (const std::string& name : cases) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> wire = EncodeName(name);
    size_t next = 0;
    auto got = ReadName(wire, 0, &next);
    ASSERT_TRUE(got);
    // The reader must use up the whole encoding, final zero included. For "" that is one byte and
    // no labels.
    EXPECT_EQ(next, wire.size());
    const auto labels = SplitLabels(name);
    EXPECT_EQ(*got, DnsName(labels.begin(), labels.end()));
  }
}

TEST(RoundTrip, OurQueryIsOneWeAnswerAndHasNoRecords) {
  for (bool unicast : {false, true}) {
    const std::vector<uint8_t> q = BuildQuery(ServiceName, unicast);
    EXPECT_TRUE(IsServiceQuery(q));
    EXPECT_FALSE(ResponseReader(q).Next()) << "a query is not a response";
  }
}

// The reader stops where a response breaks and keeps what came before.
TEST(ResponseReader, StopsWhereTheMessageBreaks) {
  const std::vector<uint8_t> msg = BuildResponse("Desk", 1, IPv4{10, 0, 0, 1}, "h.local");
  // Counts the records delivered before Next gives up, which shows how far the reader got.
  auto count = [](std::span<const uint8_t> m) {
    ResponseReader r(m);
    int n = 0;
    while (r.Next()) ++n;
    return n;
  };
  EXPECT_EQ(count(msg), 4);
  EXPECT_EQ(count(std::span(msg).first(msg.size() - 1)), 3);  // the TXT record's RDATA is cut
  EXPECT_EQ(count(std::span(msg).first(DnsHeaderSize)), 0);
  EXPECT_EQ(count(std::span(msg).first(DnsHeaderSize - 1)), 0);
  std::vector<uint8_t> more = msg;
  // Byte 7 is the low byte of the answer count. Trusting the message's length rather than the
  // count, the reader still ends after the four records present.
  more[7] = 9;  // more answers announced than the message holds
  EXPECT_EQ(count(more), 4);
  std::vector<uint8_t> update = msg;
  // 0x84 | 0x28 is 0xAC: the response bit stays set, so only the opcode can be the reason for
  // refusal.
  update[2] |= 0x28;  // opcode 5
  EXPECT_EQ(count(update), 0);
  // A question that runs past the end hides the records announced after it.
  const std::vector<uint8_t> cutQuestion = {0, 0, 0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0, 5, 'l', 'o', 'c'};
  EXPECT_EQ(count(cutQuestion), 0);
}

}  // namespace
}  // namespace proto
