/*
 * Checks how DNS messages for the service are built and how incoming queries are recognised. One
 * test compares a whole response with bytes written out by hand; the next two parse responses with
 * Reader, so they can check names of varying length without fixed offsets. Tables then cover name
 * encoding, host label clean-up and query detection on their own. The helpers at the top build
 * binary input and judge whether a shortened label still ends on a whole character.
 */
#include "advertise/dns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "advertise/dns_reader.h"

namespace advertise {
namespace {

using namespace std::string_view_literals;
using advertise_test::Reader;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Zero bytes survive because each part carries its length. A literal containing one needs the sv
// suffix, as a plain literal would end at its first zero.
std::vector<uint8_t> bytes(std::initializer_list<std::string_view> parts) {
  std::vector<uint8_t> out;
  for (std::string_view p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

bool validUtf8(std::string_view s) {
  // A label cut in the middle of a character would end in a broken sequence.
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence; 0 marks a continuation byte where a
    // character should start. A label ending in a lone 0xC3 fails because that byte asks for two
    // and one is left.
    size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return false;
    i += n;
  }
  return true;
}

// The number in such names is the encoded size: 11 bytes for "_orvalcast" with its length, 5 for
// "_udp", 6 for "local" and 1 for the closing zero make 23.
const std::string_view service23 = "\x0a_orvalcast\x04_udp\x05local\x00"sv;

TEST(BuildResponse, DeskExampleByteForByte) {
  const std::string_view desk28 = "\x04" "Desk"sv;
  const std::string_view host22 = "\x0e" "orvalcast-desk\x05local\x00"sv;
  std::vector<uint8_t> want = bytes({
      "\x00\x00\x84\x00\x00\x00\x00\x03\x00\x00\x00\x01"sv,  // header, one additional
      service23, "\x00\x0c\x00\x01\x00\x00\x00\x78"sv, "\x00\x1c"sv, desk28, service23,
      desk28, service23, "\x00\x21\x80\x01\x00\x00\x00\x78"sv, "\x00\x1c"sv, "\x00\x00\x00\x00\xb2\x6e"sv, host22,
      host22, "\x00\x01\x80\x01\x00\x00\x00\x78"sv, "\x00\x04\xc0\xa8\x01\x14"sv,
      desk28, service23, "\x00\x10\x80\x01\x00\x00\x00\x78"sv, "\x00\x01\x00"sv,  // empty TXT
  });
  // Guards the hand-written bytes before they are used: header 12, PTR 61, SRV 66, A 36 and TXT 39
  // add up to 214.
  ASSERT_EQ(want.size(), 214u);

  // Port 45678 is 0xB26E, the last two bytes of the six that precede the host name in the SRV data
  // above.
  std::vector<uint8_t> got = buildResponse("Desk", 45678, IPv4{192, 168, 1, 20}, hostName("Desk"));
  EXPECT_THAT(got, ElementsAreArray(want));
}

// Lets a braced list stand inside EXPECT_EQ: the parentheses of the call keep its commas from
// splitting the macro's arguments.
std::vector<std::string> labels(std::initializer_list<std::string> l) { return l; }

TEST(BuildResponse, NamesFromTheInstance) {
  struct Case {
    std::string instance;
    std::vector<std::string> instanceLabels;
    std::string hostLabel;
  };
  // The two names are derived separately: "..." has no usable label, so the instance becomes
  // "Desktop", yet the host label turns each dot into a dash.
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
    std::vector<uint8_t> msg = buildResponse(c.instance, 1, IPv4{10, 0, 0, 1}, hostName(c.instance));
    auto m = Reader(msg).message();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->records.size(), 4u);
    std::vector<std::string> full = c.instanceLabels;
    full.insert(full.end(), {"_orvalcast", "_udp", "local"});

    size_t off = m->records[0].rdataOffset;
    EXPECT_EQ(Reader(msg).name(off), full);      // PTR target
    EXPECT_EQ(m->records[1].owner, full);        // SRV owner
    EXPECT_EQ(m->records[3].owner, full);        // TXT owner
    // SRV data starts with priority, weight and port, two bytes each, so the target name begins 6
    // bytes in.
    off = m->records[1].rdataOffset + 6;
    EXPECT_EQ(Reader(msg).name(off), labels({c.hostLabel, "local"}));  // SRV target
    EXPECT_EQ(m->records[2].owner, labels({c.hostLabel, "local"}));    // A owner
  }
}

// Over-long instance names are shortened, never written beyond DNS limits.
TEST(BuildResponse, LongNamesStayWithinLimits) {
  // The lengths are picked to land on awkward cuts: 63 bytes would split an "é", so at most 31 of
  // them (62 bytes) fit in a label, whereas 21 "€" fill 63 exactly.
  const std::string cases[] = {
      std::string(300, 'x'),
      repeat("é", 100),                         // 200 bytes of 2-byte characters
      repeat("€", 30) + "." + repeat("€", 30),  // 90-byte labels of 3-byte characters
      repeat(std::string(40, 'a') + ".", 10),   // many labels, too long together
      repeat("a.", 200),
      std::string(62, 'b') + "\xff\xfe\xfd",    // invalid bytes are characters too
  };
  for (const std::string& instance : cases) {
    SCOPED_TRACE(instance);
    std::vector<uint8_t> msg = buildResponse(instance, 9, IPv4{10, 0, 0, 1}, hostName(instance));
    auto m = Reader(msg).message();  // fails on a label > 63 or a name > 255
    ASSERT_TRUE(m);
    ASSERT_EQ(m->records.size(), 4u);

    const std::vector<std::string>& full = m->records[1].owner;
    // The service takes the last three labels, so four means that at least one instance label
    // survived the shortening.
    ASSERT_GE(full.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(full.end() - 3, full.end()), ElementsAre("_orvalcast", "_udp", "local"));
    std::vector<std::string> given;
    for (std::string_view l : proto::SplitLabels(instance)) given.emplace_back(l);
    // Stops before the three service labels, which have no counterpart in the given name.
    for (size_t i = 0; i + 3 < full.size(); ++i) {
      EXPECT_EQ(given[i].rfind(full[i], 0), 0u) << "label " << i << " is not a prefix of the given one";
      // Input that was already broken, such as the label ending in 0xFF 0xFE 0xFD, cannot be
      // expected to come out valid.
      if (validUtf8(given[i])) {
        EXPECT_TRUE(validUtf8(full[i])) << "label " << i << " cut inside a character";
      }
    }
    EXPECT_EQ(m->records[3].owner, full);

    const std::vector<std::string>& host = m->records[2].owner;
    ASSERT_EQ(host.size(), 2u);
    EXPECT_EQ(host[0], hostName(instance).substr(0, 63));
  }
}

TEST(EncodeName, Table) {
  struct Case {
    std::string name;
    std::vector<uint8_t> want;
  };
  const std::string l63(63, 'a');
  const std::string l64(64, 'a');
  // 62 ASCII bytes then a 2-byte character: cutting at 63 would split it.
  const std::string split = std::string(62, 'c') + "é";
  // Empty labels vanish and an over-long label is cut without losing those after it. A full label
  // costs 64 bytes with its length, so three and the closing zero take 193, while four would take
  // 257.
  const Case cases[] = {
      {"a..b.", {1, 'a', 1, 'b', 0}},
      {"", {0}},
      {"...", {0}},
      {".local", bytes({"\x05local\x00"sv})},
      {"_orvalcast._udp.local", bytes({service23})},
      {"Büro", bytes({"\x05" "B\xc3\xbcro\x00"sv})},
      {"A B", {3, 'A', ' ', 'B', 0}},
      {l63, bytes({"\x3f"sv, l63, "\x00"sv})},
      {l64 + ".x", bytes({"\x3f"sv, l63, "\x01x\x00"sv})},
      {split, bytes({"\x3e"sv, std::string(62, 'c'), "\x00"sv})},
      // Five full labels take 321 bytes: only three fit in 255.
      {repeat(l63 + ".", 5), bytes({"\x3f"sv, l63, "\x3f"sv, l63, "\x3f"sv, l63, "\x00"sv})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(encodeName(c.name), ElementsAreArray(c.want));
  }
}

TEST(Sanitize, Table) {
  struct Case {
    std::string in, want;
  };
  // Dashes stand for characters, not bytes, and are neither merged nor trimmed. "ü" gives one
  // dash, but the three bytes of the encoded surrogate give three, since each counts as an invalid
  // character. Input that is nothing but white space falls back to "desktop".
  const Case cases[] = {
      {"Desk", "desk"},
      {"  My PC ", "my-pc"},
      {"Büro PC", "b-ro-pc"},
      {"Living.Room", "living-room"},
      {"a_b-c.d", "a-b-c-d"},
      {"--x--", "--x--"},
      {"Kitchen2", "kitchen2"},
      {"", "desktop"},
      {" \t\r\n", "desktop"},
      {"\u00a0\u3000Desk\u2003", "desk"},   // Unicode white space is trimmed too
      {"日本", "--"},
      {"\u212a\u0130", "ki"},               // Kelvin sign and dotted I lower-case into ASCII
      {"a\xff\xfe" "b", "a--b"},            // each invalid byte is one character
      {"a\xc3", "a-"},                      // truncated sequence
      {"\xed\xa0\x80", "---"},              // encoded surrogate is not UTF-8
      {"\xc0\xaf", "--"},                   // overlong form is not UTF-8
      {"\xf0\x9f\x8e\xb5x", "-x"},          // one 4-byte character, one dash
      {"\xff", "-"},                        // invalid bytes are not white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize(c.in), c.want);
  }
}

TEST(IsServiceQuery, Table) {
  // The parts may be views of temporary strings: those live until the call has finished, and the
  // bytes are copied by then.
  auto dgram = [](std::initializer_list<std::string_view> parts) { return bytes(parts); };
  // A standard PTR question for the service.
  const std::vector<uint8_t> ptrQuestion =
      dgram({"\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00"sv, service23, "\x00\x0c\x00\x01"sv});
  std::vector<uint8_t> answer = ptrQuestion;
  // Sets the top bit of the third byte, which marks a response in DNS; the marker stays in place,
  // so that bit alone must cause the refusal.
  answer[2] = 0x84;
  std::vector<uint8_t> noMarker = dgram({"\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00"sv,
                                         "\x07_airplay\x04_tcp\x05local\x00\x00\x0c\x00\x01"sv});
  struct Case {
    const char* what;
    std::vector<uint8_t> d;
    bool want;
  };
  // These rows pin a byte search, not a DNS parse: at least 12 bytes, the response bit clear, and
  // "_orvalcast" in exact case at any position. The marker is 10 bytes, so one byte before it
  // gives 11 and is refused, while two give 12 and pass, even though the marker then lies inside
  // the header.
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
    EXPECT_EQ(isServiceQuery(c.d), c.want);
  }
}

}  // namespace
}  // namespace advertise
