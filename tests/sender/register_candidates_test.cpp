/*
 * Checks the table of phones that have registered and wait to be proven present: who gets a place,
 * how long it lasts and who is pushed out when the table is full. Times are passed in as offsets
 * from a start point, so no test waits. The tests offer addresses through Fixture, then read the
 * entries, the next expiry and the addresses reported as dropped.
 */
#include "sender/register_candidates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sender/register_wait.h"

namespace sender {
namespace {

using namespace std::chrono_literals;
using Table = RegisterCandidates<int>;
using Clock = Table::Clock;

platform::Address Host(uint8_t last, uint16_t port = 50000) {
  return platform::Address::IPv4(0x0A4D0000u | last, port);  // 10.77.0.last
}

// Stands in for the table's user: made counts how often the table asks for a new value, and
// pushedOut records the addresses evicted to make room. Offer returns null when it adds no entry.
struct Fixture {
  Table t;
  int made = 0;
  std::vector<std::string> pushedOut;
  Table::Entry* Offer(const platform::Address& a, Clock::time_point now) {
    return t.Offer(a, now, [&] { return ++made; }, [&](const platform::Address& o) { pushedOut.push_back(o.IP()); });
  }
  std::vector<std::string> Order() {
    std::vector<std::string> ips;
    for (auto& e : t.Entries()) ips.push_back(e.phone.IP());
    return ips;
  }
};

TEST(RegisterCandidates, ARepeatedRegisterKeepsItsPlaceAndTakesTheNewPort) {
  Fixture f;
  const auto t0 = Clock::now();
  ASSERT_NE(f.Offer(Host(2, 50000), t0), nullptr);
  EXPECT_EQ(f.Offer(Host(2, 50001), t0 + 2s), nullptr);  // no second probe
  EXPECT_EQ(f.made, 1);
  ASSERT_EQ(f.t.Entries().size(), 1u);
  EXPECT_EQ(f.t.Entries()[0].phone.Port(), 50001);
  // Its wait runs from the first register: repeating cannot keep an absent address in.
  EXPECT_EQ(f.t.NextExpiry(t0 + 2s), 1s);
  std::vector<std::string> gone;
  f.t.Expire(t0 + 3s, [&](const platform::Address& a) { gone.push_back(a.ToString()); });
  EXPECT_EQ(gone, std::vector<std::string>{"10.77.0.2:50001"});
  EXPECT_TRUE(f.t.Entries().empty());
  EXPECT_EQ(f.t.NextExpiry(t0 + 3s), std::nullopt);
}

TEST(RegisterCandidates, AnAddressTheKernelIsCheckingGetsLonger) {
  Fixture f;
  const auto t0 = Clock::now();
  f.Offer(Host(2), t0);
  f.Offer(Host(3), t0);
  // Set by hand here; it moves this entry from the 3 s limit to CheckedWithin.
  f.t.Entries()[0].checking = true;
  std::vector<std::string> gone;
  auto say = [&](const platform::Address& a) { gone.push_back(a.IP()); };
  f.t.Expire(t0 + 3s, say);
  EXPECT_EQ(gone, std::vector<std::string>{"10.77.0.3"});
  // The longer limit also counts from the first register, so the 3 s already spent are taken off.
  EXPECT_EQ(f.t.NextExpiry(t0 + 3s), Table::CheckedWithin - 3s);
  f.t.Expire(t0 + Table::CheckedWithin, say);
  EXPECT_EQ(gone, (std::vector<std::string>{"10.77.0.3", "10.77.0.2"}));
}

TEST(RegisterCandidates, AFloodPushesOutTheOldestButNeverThePreviousPhone) {
  Fixture f;
  // The preference is by IP address alone, without a port.
  f.t.Prefer(Host(2).IPv4HostOrder());
  const auto t0 = Clock::now();
  f.Offer(Host(100), t0);
  f.Offer(Host(2), t0 + 10ms);  // the previous phone goes first
  // i is a byte, so 101 + MaxCandidates must not exceed 255, or the loop would never end.
  for (uint8_t i = 101; i < 101 + Table::MaxCandidates; ++i) f.Offer(Host(i), t0 + 100ms * (i - 100));
  ASSERT_EQ(f.t.Entries().size(), Table::MaxCandidates);
  EXPECT_EQ(f.Order().front(), "10.77.0.2");
  EXPECT_EQ(f.pushedOut, (std::vector<std::string>{"10.77.0.100", "10.77.0.101"}));
  // A new phone amid the flood still gets a place, and lasts MaxCandidates - 1 more
  // forged addresses: far longer than a present phone takes to answer.
  ASSERT_NE(f.Offer(Host(50), t0 + 2s), nullptr);
  EXPECT_EQ(f.Order().back(), "10.77.0.50");
}

// Ports below 1024 are refused, and so are 5353 and the control port passed as the second
// argument. The neighbours 1024 and 45679 pass, which pins both edges.
TEST(RegisterCandidates, PortsAPhoneAppCannotListenOn) {
  struct Case {
    uint16_t port;
    bool ok;
  } cases[] = {{80, false}, {1023, false}, {5353, false}, {45678, false}, {1024, true}, {45679, true}, {50000, true}};
  for (const auto& c : cases) EXPECT_EQ(PhoneMayListenOn(c.port, 45678), c.ok) << c.port;
}

}  // namespace
}  // namespace sender
