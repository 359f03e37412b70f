/*
 * Checks the packet with which a phone registers its port: the magic "OCRG", a version byte and
 * the port in big-endian order, seven bytes in all. IsRegister looks at the magic alone, and
 * DecodeRegister then extracts the port or reports ErrBadRegister. The table covers both steps,
 * and the round trip ties EncodeRegister to them.
 */
#include "proto/register.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace proto {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> v;
  for (int x : b) {
    v.push_back(static_cast<uint8_t>(x));
  }
  return v;
}

TEST(Register, RecognisesAndDecodes) {
  struct Case {
    std::string name;
    std::vector<uint8_t> pkt;
    bool isRegister;
    int port;  // -1: DecodeRegister must fail
  };
  auto longOne = Bytes({'O', 'C', 'R', 'G', 1, 0xC3, 0x50});
  longOne.resize(3000, 0x5A);
  // 0xC350 is 50000. The version is not checked and bytes after the seventh are ignored, so longer
  // or newer packets still register. With 4 to 6 bytes the packet is recognised but has no full
  // port, so decoding must fail. Port 0 decodes like any other.
  const Case cases[] = {
      {"seven bytes", Bytes({'O', 'C', 'R', 'G', 1, 0xC3, 0x50}), true, 50000},
      {"version 2", Bytes({'O', 'C', 'R', 'G', 2, 0xC3, 0x50}), true, 50000},
      {"version FF", Bytes({'O', 'C', 'R', 'G', 0xFF, 0xC3, 0x50}), true, 50000},
      {"trailing bytes", Bytes({'O', 'C', 'R', 'G', 1, 0xC3, 0x50, 9, 9}), true, 50000},
      {"3000 bytes", longOne, true, 50000},
      {"port 0", Bytes({'O', 'C', 'R', 'G', 1, 0, 0}), true, 0},
      {"port 65535", Bytes({'O', 'C', 'R', 'G', 1, 0xFF, 0xFF}), true, 65535},
      {"six bytes", Bytes({'O', 'C', 'R', 'G', 1, 0xC3}), true, -1},
      {"magic only", Bytes({'O', 'C', 'R', 'G'}), true, -1},
      {"three bytes", Bytes({'O', 'C', 'R'}), false, -1},
      {"empty", {}, false, -1},
      {"audio packet", Bytes({'O', 'C', 'A', 'U', 0, 0, 1, 2}), false, -1},
      {"lower case", Bytes({'o', 'c', 'r', 'g', 1, 0xC3, 0x50}), false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsRegister(c.pkt), c.isRegister);
    // DecodeRegister is tried only on packets that IsRegister accepted.
    if (!c.isRegister) {
      continue;
    }
    auto port = DecodeRegister(c.pkt);
    if (c.port < 0) {
      ASSERT_FALSE(port.ok());
      EXPECT_EQ(port.error(), ErrBadRegister());
      EXPECT_EQ(port.error().Message(), "orvalcast: malformed register packet");
    } else {
      ASSERT_TRUE(port.ok()) << port.error().Message();
      EXPECT_EQ(*port, c.port);
    }
  }
}

// What a phone sends is what the sender reads back, for every port.
TEST(Register, EncodeRoundTrips) {
  // 255 and 256 lie on either side of the carry into the high byte.
  for (int port : {0, 1, 255, 256, 50000, 65535}) {
    auto pkt = EncodeRegister(static_cast<uint16_t>(port));
    EXPECT_TRUE(IsRegister(pkt));
    EXPECT_EQ(pkt[4], RegisterVersion);
    auto got = DecodeRegister(pkt);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), port);
  }
}

}  // namespace
}  // namespace proto
