/*
 * Tables check which IPv4 senders count as local, which subnets the host's interfaces give it, and
 * whether a sender is a neighbour on the interface its datagram came in on. IsLocalSource accepts
 * fixed ranges plus a list of own subnets. OwnSubnets derives such a list from interfaces, and its
 * result is fed back into IsLocalSource. IsOnLink is stricter, since it also weighs the arrival
 * interface.
 */
#include "advertise/local_source.h"
#include "platform/net/interfaces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace advertise {
namespace {

// The octets are already 32 bits wide, so the shifts stay unsigned; a value above 255 would spill
// into the octet before it.
constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

TEST(LocalSource, LocalRangesAndOwnSubnets) {
  struct Case {
    std::string name;
    uint32_t addr;
    std::vector<Subnet> own;
    bool local;
  };
  const std::vector<Subnet> none;
  // A subnet outside the fixed ranges, so that only the own-subnet rule can accept 203.0.113.99.
  const std::vector<Subnet> office = {{Ip(203, 0, 113, 10), 24}};
  const Case cases[] = {
      {"loopback", Ip(127, 0, 0, 1), none, true},
      {"loopback far end", Ip(127, 255, 255, 254), none, true},
      {"ten", Ip(10, 1, 2, 3), none, true},
      {"172.16 start", Ip(172, 16, 0, 1), none, true},
      {"172.31 end", Ip(172, 31, 255, 255), none, true},
      {"172.15 below", Ip(172, 15, 255, 255), none, false},
      {"172.32 above", Ip(172, 32, 0, 0), none, false},
      {"192.168", Ip(192, 168, 1, 57), none, true},
      {"192.169", Ip(192, 169, 0, 1), none, false},
      {"link-local", Ip(169, 254, 7, 7), none, true},
      {"public", Ip(8, 8, 8, 8), none, false},
      {"public beside 10/8", Ip(11, 0, 0, 1), none, false},
      {"public in own subnet", Ip(203, 0, 113, 99), office, true},
      {"public next to own subnet", Ip(203, 0, 114, 1), office, false},
      {"own /32 itself", Ip(198, 51, 100, 7), {{Ip(198, 51, 100, 7), 32}}, true},
      {"own /32 neighbour", Ip(198, 51, 100, 8), {{Ip(198, 51, 100, 7), 32}}, false},
      {"own /0 takes all", Ip(8, 8, 8, 8), {{Ip(203, 0, 113, 10), 0}}, true},
      {"second of several", Ip(100, 64, 3, 4), {{Ip(203, 0, 113, 1), 24}, {Ip(100, 64, 0, 1), 10}}, true},
      {"all zeros", 0, none, false},
      {"broadcast", 0xFFFFFFFFu, none, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLocalSource(c.addr, c.own), c.local) << c.name;
  }
}

TEST(LocalSource, OwnSubnetsListsAddressesOfUpInterfaces) {
  // Fields not set below keep their defaults; eth1 relies on up being false.
  std::vector<platform::Interface> ifs(5);
  ifs[0].name = "lo";
  ifs[0].up = true;
  ifs[0].loopback = true;
  ifs[0].ipv4 = {{Ip(127, 0, 0, 1), 8}};
  ifs[1].name = "eth0";
  ifs[1].up = true;
  ifs[1].ipv4 = {{Ip(203, 0, 113, 10), 24}, {Ip(198, 51, 100, 7), 32}};
  ifs[2].name = "wlan0";  // no IPv4 address
  ifs[2].up = true;
  ifs[3].name = "eth1";  // down: its subnet is not connected
  ifs[3].ipv4 = {{Ip(192, 0, 2, 1), 24}};
  ifs[4].name = "tun0";  // a /0 address names no subnet
  ifs[4].up = true;
  ifs[4].ipv4 = {{Ip(100, 64, 0, 1), 0}};

  const auto nets = OwnSubnets(ifs);
  ASSERT_EQ(nets.size(), 3u);
  EXPECT_EQ(nets[0].addr, Ip(127, 0, 0, 1));
  EXPECT_EQ(nets[0].prefix, 8);
  EXPECT_EQ(nets[1].addr, Ip(203, 0, 113, 10));
  EXPECT_EQ(nets[1].prefix, 24);
  EXPECT_EQ(nets[2].addr, Ip(198, 51, 100, 7));
  EXPECT_EQ(nets[2].prefix, 32);
  EXPECT_TRUE(IsLocalSource(Ip(203, 0, 113, 200), nets));
  // This address lies in eth1's /24, so it would pass if interfaces that are down were listed.
  EXPECT_FALSE(IsLocalSource(Ip(192, 0, 2, 9), nets));
  // Keeping tun0's /0 would make this pass, as in the /0 case above.
  EXPECT_FALSE(IsLocalSource(Ip(8, 8, 8, 8), nets));
  EXPECT_TRUE(OwnSubnets({}).empty());
}

TEST(LocalSource, OnLinkOnlyOnTheInterfaceTheDatagramCameIn) {
  // The last member is the index that arrivedOn is compared with.
  const std::vector<platform::Interface> ifs = {
      {"lo", true, true, {{Ip(127, 0, 0, 1), 8}}, 1},
      {"wlan0", true, false, {{Ip(192, 168, 1, 20), 24}}, 2},
      {"eth0", true, false, {{Ip(10, 0, 0, 5), 16}}, 3},
      {"eth1", false, false, {{Ip(172, 20, 0, 5), 16}}, 4},  // down
  };
  struct Case {
    const char* name;
    uint32_t addr;
    unsigned arrivedOn;
    bool onLink;
  } cases[] = {
      {"neighbour on its own link", Ip(192, 168, 1, 57), 2, true},
      {"neighbour of another link, arriving here", Ip(10, 0, 1, 9), 2, false},
      {"routed from beyond the link", Ip(192, 168, 7, 3), 2, false},
      {"this host over loopback", Ip(127, 0, 0, 1), 1, true},
      {"this host's LAN address over loopback", Ip(192, 168, 1, 20), 1, true},
      {"loopback address from the LAN", Ip(127, 0, 0, 1), 2, false},
      {"on a link that is down", Ip(172, 20, 0, 9), 4, false},
      {"interface unknown", Ip(192, 168, 1, 57), 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsOnLink(c.addr, c.arrivedOn, ifs), c.onLink) << c.name;
  }
}

}  // namespace
}  // namespace advertise
