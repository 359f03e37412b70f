/*
 * Checks which IPv4 source addresses count as on link for the receiver, and which addresses can
 * belong to a single host. The first test builds one OnLink from a fixed interface list and asks
 * it two separate questions per address, Contains and IsBroadcast; a default-built OnLink stands
 * in for a machine with no interface. The second test calls the free function IsUnicastHost, which
 * needs no interface list.
 */
#include "orvalcast-recv/on_link.h"
#include "platform/net/interfaces.h"

#include <gtest/gtest.h>

namespace receiver {
namespace {

constexpr uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

// Interfaces as the system lists them: a LAN, a point-to-point link, loopback, and
// an interface that is down (its network does not count).
std::vector<platform::Interface> Interfaces() {
  return {
      {"lo", true, true, {{Ip(127, 0, 0, 1), 8}}},
      {"wlan0", true, false, {{Ip(192, 168, 1, 20), 24}}},
      {"tun0", true, false, {{Ip(10, 8, 0, 6), 32}}},
      {"eth1", false, false, {{Ip(172, 20, 0, 5), 16}}},
      {"odd", true, false, {{Ip(1, 2, 3, 4), 0}}},  // no prefix: not the whole internet
  };
}

TEST(OnLink, WhoMayAnswer) {
  const OnLink link = OnLink::Of(Interfaces());
  struct Case {
    const char* name;
    uint32_t ip;
    bool onLink, broadcast;
  } cases[] = {
      {"host on the LAN", Ip(192, 168, 1, 57), true, false},
      {"our own address", Ip(192, 168, 1, 20), true, false},
      {"LAN broadcast", Ip(192, 168, 1, 255), true, true},
      {"next network", Ip(192, 168, 2, 1), false, false},
      {"link-local", Ip(169, 254, 10, 3), true, false},
      {"loopback", Ip(127, 0, 0, 1), true, false},
      {"point-to-point peer itself", Ip(10, 8, 0, 6), true, false},
      {"beyond the point-to-point link", Ip(10, 8, 0, 7), false, false},
      {"network of an interface that is down", Ip(172, 20, 0, 9), false, false},
      {"documentation address", Ip(203, 0, 113, 9), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link.Contains(c.ip), c.onLink) << c.name;
    EXPECT_EQ(link.IsBroadcast(c.ip), c.broadcast) << c.name;
  }
  // Without any interface only link-local sources pass.
  EXPECT_TRUE(OnLink().Contains(Ip(169, 254, 1, 1)));
  EXPECT_FALSE(OnLink().Contains(Ip(192, 168, 1, 57)));
}

TEST(OnLink, UnicastHosts) {
  struct Case {
    uint32_t ip;
    bool unicast;
  } cases[] = {
      {Ip(10, 77, 0, 1), true},      {Ip(223, 255, 255, 254), true}, {Ip(0, 0, 0, 0), false},
      {Ip(0, 1, 2, 3), false},       {Ip(224, 0, 0, 251), false},    {Ip(239, 255, 255, 250), false},
      {Ip(240, 0, 0, 1), false},     {Ip(255, 255, 255, 255), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUnicastHost(c.ip), c.unicast) << std::hex << c.ip;
}

}  // namespace
}  // namespace receiver
