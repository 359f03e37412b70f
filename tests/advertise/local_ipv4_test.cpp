#include "advertise/local_ipv4.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace advertise {
namespace {

using proto::IPv4;
using platform::Interface;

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
