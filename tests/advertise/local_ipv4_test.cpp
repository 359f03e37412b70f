/*
 * Tables check how a single IPv4 address is chosen from a list of interfaces, and how usable
 * interfaces become links that keep their own addresses. The interfaces are built by hand, so no
 * result depends on the machine the tests run on. The first half asks PickIPv4 for one address or
 * its error. The second sends a list through PublishedLinks and hands one resulting link to
 * AddressFor with different peers.
 */
#include "advertise/local_ipv4.h"
#include "platform/net/interfaces.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace advertise {
namespace {

using proto::IPv4;
using platform::Interface;

// The first octet lands in the top byte: Ip(192, 168, 1, 20) is 0xC0A80114. Octets are widened
// before the shift, because a uint8_t would promote to signed int, where 192 << 24 does not fit.
constexpr uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

Interface Itf(const char* name, bool up, bool loopback, std::vector<uint32_t> addrs) {
  Interface i{name, up, loopback, {}};
  for (uint32_t a : addrs) i.ipv4.push_back({a, 24});
  return i;
}

TEST(PickIPv4, Table) {
  const Interface lo = Itf("lo", true, true, {Ip(127, 0, 0, 1)});
  struct Case {
    const char* what;
    std::vector<Interface> list;
    std::optional<IPv4> want;  // nullopt: the "not found" error
  };
  const Case cases[] = {
      {"nothing listed", {}, std::nullopt},
      {"only loopback", {lo}, std::nullopt},
      {"loopback and an IPv6-only interface", {lo, Itf("eth0", true, false, {})}, std::nullopt},
      {"interface down", {lo, Itf("eth0", false, false, {Ip(192, 168, 1, 20)})}, std::nullopt},
      {"loopback with a routable address", {Itf("lo", true, true, {Ip(10, 9, 9, 9)})}, std::nullopt},
      {"one interface", {lo, Itf("wlan0", true, false, {Ip(192, 168, 1, 20)})}, IPv4{192, 168, 1, 20}},
      {"127/8 on a normal interface is skipped",
       {Itf("eth0", true, false, {Ip(127, 0, 1, 1), Ip(10, 0, 0, 5)})},
       IPv4{10, 0, 0, 5}},
      {"first address wins",
       {Itf("eth0", true, false, {Ip(192, 168, 1, 20), Ip(10, 1, 1, 1)}), Itf("wlan0", true, false, {Ip(10, 2, 2, 2)})},
       IPv4{192, 168, 1, 20}},
      {"down interface before a usable one",
       {Itf("eth0", false, false, {Ip(192, 168, 1, 20)}), Itf("wlan0", true, false, {Ip(10, 2, 2, 2)})},
       IPv4{10, 2, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = PickIPv4(c.list);
    if (!c.want) {
      // ASSERT leaves the test here, so error() is not asked of a result that holds an address.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), "no non-loopback IPv4 address found");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got.value(), *c.want);
    }
  }
}

}  // namespace
}  // namespace advertise

namespace advertise {
namespace {

using platform::Interface;

constexpr uint32_t Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

// Unlike Itf, this sets the index, which a Link carries, and a prefix for each address, which
// AddressFor needs to match a peer.
Interface Numbered(const char* name, unsigned index, bool up, bool loopback, std::vector<Interface::V4> addrs) {
  Interface i{name, up, loopback, std::move(addrs), index};
  return i;
}

// Every network the desktop is on gets its own answer; a query on a network with
// two subnets gets the address of the asker's.
TEST(PublishedLinks, EveryUpInterfaceWithItsOwnAddresses) {
  const Interface lo = Numbered("lo", 1, true, true, {{Addr(127, 0, 0, 1), 8}});
  const Interface eth = Numbered("eth0", 2, true, false, {{Addr(192, 168, 1, 20), 24}, {Addr(10, 0, 0, 5), 8}});
  const Interface wlan = Numbered("wlan0", 3, true, false, {{Addr(127, 0, 1, 1), 8}, {Addr(172, 16, 0, 9), 16}});
  const Interface down = Numbered("eth1", 4, false, false, {{Addr(192, 168, 9, 1), 24}});
  const Interface bare = Numbered("eth2", 5, true, false, {});
  const auto links = PublishedLinks({lo, eth, down, bare, wlan});
  // Must hold before links[0] and links[1] are read.
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0], (Link{2, eth.ipv4}));
  EXPECT_EQ(links[1], (Link{3, {{Addr(172, 16, 0, 9), 16}}}));
  EXPECT_TRUE(PublishedLinks({lo, down, bare}).empty());

  struct Case {
    const char* what;
    uint32_t peer;
    uint32_t want;
  } cases[] = {
      {"a peer in the first subnet", Addr(192, 168, 1, 77), Addr(192, 168, 1, 20)},
      {"a peer in the second subnet", Addr(10, 200, 0, 1), Addr(10, 0, 0, 5)},
      {"a peer in neither: the first address", Addr(169, 254, 3, 3), Addr(192, 168, 1, 20)},
  };
  for (const Case& c : cases) EXPECT_EQ(AddressFor(links[0], c.peer), c.want) << c.what;
}

}  // namespace
}  // namespace advertise
