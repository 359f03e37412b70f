#include "sender/wifi/register_candidates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sender/wifi/register_wait.h"
#include "platform/net/address.h"

namespace sender {
namespace {

using namespace std::chrono_literals;
using Table = RegisterCandidates<int>;
using Clock = Table::Clock;

platform::Address Host(uint8_t last, uint16_t port = 50000) {
  return platform::Address::IPv4(0x0A4D0000u | last, port);  // 10.77.0.last
}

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

TEST(RegisterCandidates, ARepeatedRegisterNeitherMovesNorExtendsItsWait) {
  Fixture f;
  const auto t0 = Clock::now();
  ASSERT_NE(f.Offer(Host(2, 50010), t0), nullptr);
  EXPECT_EQ(f.Offer(Host(2, 50011), t0 + 2s), nullptr);  // no second probe
  EXPECT_EQ(f.made, 1);
  // Its wait runs from the first register: repeating cannot keep an absent address in.
  EXPECT_EQ(f.t.NextExpiry(t0 + 2s), 1s);
  std::vector<std::string> gone;
  f.t.Expire(t0 + 3s, [&](const platform::Address& a) { gone.push_back(a.ToString()); });
  EXPECT_EQ(gone, std::vector<std::string>{"10.77.0.2:50010"});
  EXPECT_TRUE(f.t.Entries().empty());
  EXPECT_EQ(f.t.NextExpiry(t0 + 3s), std::nullopt);
}

// Who gets a place, in steps: registers (host, port, ms) that do or do not get one,
// and expiries; then the table's entries in order and who gave way.
TEST(RegisterCandidates, WhoGetsAPlace) {
  constexpr uint8_t Previous = 2;
  enum Kind { Offer, Expire };
  struct Step {
    Kind kind;
    int ms;
    uint8_t host = 0;
    uint16_t port = 50000;
    bool placed = false;
  };
  // The table filled with hosts first.. at ms, all placed.
  auto fill = [](int ms, size_t n = Table::MaxCandidates, uint8_t first = 100) {
    std::vector<Step> steps;
    for (size_t i = 0; i < n; ++i) steps.push_back({Offer, ms, uint8_t(first + i), 50000, true});
    return steps;
  };
  // Hosts first.. (n of them), then more.
  auto pushed = [](uint8_t first, size_t n, std::vector<std::string> more) {
    std::vector<std::string> ips;
    for (size_t i = 0; i < n; ++i) ips.push_back(Host(uint8_t(first + i)).IP());
    ips.insert(ips.end(), more.begin(), more.end());
    return ips;
  };
  auto then = [](std::vector<Step> steps, const std::vector<Step>& more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  const auto waited = Table::AnswerWithin / 1ms;
  const auto retry = Table::RetryAfter / 1ms;
  struct Case {
    const char* what;
    bool prefer;
    std::vector<Step> steps;
    std::vector<std::string> entries;  // addresses with their ports, in order (empty: not looked at)
    std::vector<std::string> pushedOut;
  } cases[] = {
      {"two registers from one address at once: the first port wins",
       false,
       {{Offer, 0, 5, 50010, true}, {Offer, 0, 5, 50011, false}},
       {"10.77.0.5:50010"},
       {}},
      {"an address whose time ran out is refused until RetryAfter has passed",
       false,
       {{Offer, 0, 5, 50000, true},
        {Expire, 3000},
        {Offer, 3000, 5, 50000, false},
        {Offer, int(3000 + retry - 1), 5, 50000, false},
        {Offer, int(3000 + retry), 5, 50001, true}},
       {"10.77.0.5:50001"},
       {}},
      {"the previous phone is never refused",
       true,
       {{Offer, 0, Previous, 50000, true}, {Expire, 3000}, {Offer, 3000, Previous, 50000, true}},
       {"10.77.0.2:50000"},
       {}},
      {"a full table whose answers may still come refuses a newcomer",
       false,
       then(fill(0), {{Offer, int(waited - 1), 5, 50000, false}}),
       {},
       {}},
      {"a full table gives its oldest overdue places to newcomers, whose places are then safe",
       false,
       then(then(then(fill(0, Table::MaxCandidates - 1), {{Offer, 50, 99, 50000, true}}),
                 fill(int(waited), Table::MaxCandidates - 1, 20)),
            // Only 99 and the newcomers are left, none overdue.
            {{Offer, int(waited + 40), 8, 50000, false}, {Offer, int(waited + 50), 9, 50000, true}}),
       {},
       pushed(100, Table::MaxCandidates - 1, {"10.77.0.99"})},
      {"an address not tried lately takes the place of one that was, even while its answer may come",
       false,
       then(then(fill(0), {{Expire, 3000}}),
            then(fill(int(3000 + retry), Table::MaxCandidates - 1),
                 {{Offer, int(3000 + retry), 5, 50000, true},
                  // Tried before too: it waits for an overdue place.
                  {Offer, int(3000 + retry + 10), 115, 50000, false},
                  // Not tried: the oldest of those tried before gives way, never 5.
                  {Offer, int(3000 + retry + 20), 6, 50000, true},
                  {Offer, int(3000 + retry + 30), 7, 50000, true}})),
       {},
       {"10.77.0.100", "10.77.0.101"}},
      {"an address that gave way is refused until RetryAfter has passed",
       false,
       then(fill(0), {{Offer, int(waited), 5, 50000, true},
                      {Offer, int(2 * waited), 100, 50000, false},
                      {Offer, int(waited + retry), 100, 50000, true}}),
       {},
       {"10.77.0.100", "10.77.0.101"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    if (c.prefer) f.t.Prefer(Host(Previous).IPv4HostOrder());
    const auto t0 = Clock::now();
    for (const Step& s : c.steps) {
      const auto at = t0 + std::chrono::milliseconds(s.ms);
      if (s.kind == Expire) {
        f.t.Expire(at, [](const platform::Address&) {});
        continue;
      }
      EXPECT_EQ(f.Offer(Host(s.host, s.port), at) != nullptr, s.placed) << int(s.host) << " at " << s.ms << " ms";
    }
    if (!c.entries.empty()) {
      std::vector<std::string> entries;
      for (auto& e : f.t.Entries()) entries.push_back(e.phone.ToString());
      EXPECT_EQ(entries, c.entries);
    }
    EXPECT_EQ(f.pushedOut, c.pushedOut);
  }
}

TEST(RegisterCandidates, AnAddressTheKernelIsCheckingGetsLonger) {
  Fixture f;
  const auto t0 = Clock::now();
  f.Offer(Host(2), t0);
  f.Offer(Host(3), t0);
  f.t.Entries()[0].checking = true;
  std::vector<std::string> gone;
  auto say = [&](const platform::Address& a) { gone.push_back(a.IP()); };
  f.t.Expire(t0 + 3s, say);
  EXPECT_EQ(gone, std::vector<std::string>{"10.77.0.3"});
  EXPECT_EQ(f.t.NextExpiry(t0 + 3s), Table::CheckedWithin - 3s);
  f.t.Expire(t0 + Table::CheckedWithin, say);
  EXPECT_EQ(gone, (std::vector<std::string>{"10.77.0.3", "10.77.0.2"}));
}

TEST(RegisterCandidates, AFloodPushesOutTheOldestButNeverThePreviousPhone) {
  Fixture f;
  f.t.Prefer(Host(2).IPv4HostOrder());
  const auto t0 = Clock::now();
  f.Offer(Host(100), t0);
  f.Offer(Host(2), t0 + 10ms);  // the previous phone goes first
  for (uint8_t i = 101; i < 101 + Table::MaxCandidates; ++i) f.Offer(Host(i), t0 + 100ms * (i - 100));
  ASSERT_EQ(f.t.Entries().size(), Table::MaxCandidates);
  EXPECT_EQ(f.Order().front(), "10.77.0.2");
  EXPECT_EQ(f.pushedOut, (std::vector<std::string>{"10.77.0.100", "10.77.0.101"}));
  // A new phone amid the flood still gets a place; the same forged addresses again
  // get none, nor push anyone out: each had its chance.
  ASSERT_NE(f.Offer(Host(50), t0 + 2s), nullptr);
  for (uint8_t i = 100; i < 101 + Table::MaxCandidates; ++i) EXPECT_EQ(f.Offer(Host(i), t0 + 2s + 300ms), nullptr);
  EXPECT_EQ(f.pushedOut, (std::vector<std::string>{"10.77.0.100", "10.77.0.101", "10.77.0.102"}));
  EXPECT_EQ(f.Order().front(), "10.77.0.2");
  EXPECT_EQ(f.Order().back(), "10.77.0.50");
}

TEST(RegisterCandidates, RecentlyTriedKeepsTheLatestWithinItsSize) {
  RecentlyTried tried;
  const auto t0 = Clock::now();
  // Twice as many addresses as it holds: each is remembered with its own time or
  // forgotten, never mistaken, and most of the later half stays.
  const uint32_t n = 2 * RecentlyTried::Capacity;
  for (uint32_t i = 0; i < n; ++i) tried.Note(0x0A4D0000u + i, t0 + 1ms * i);
  size_t held = 0, late = 0;
  for (uint32_t i = 0; i < n; ++i) {
    auto last = tried.Last(0x0A4D0000u + i);
    if (!last) continue;
    EXPECT_EQ(*last, t0 + 1ms * i);
    ++held;
    late += i >= n / 2;
  }
  EXPECT_LE(held, RecentlyTried::Capacity);
  EXPECT_GT(late, RecentlyTried::Capacity * 3 / 4);
  EXPECT_EQ(tried.Last(0x0A4E0000u), std::nullopt);
  // A /24's worth fits whole; a later note moves an address's time on, an earlier one not.
  RecentlyTried lan;
  for (uint32_t i = 1; i < 255; ++i) lan.Note(0xC0A80100u + i, t0);
  lan.Note(0xC0A80105u, t0 + 5s);
  lan.Note(0xC0A80105u, t0 + 1s);
  for (uint32_t i = 1; i < 255; ++i) EXPECT_EQ(lan.Last(0xC0A80100u + i), i == 5 ? t0 + 5s : t0) << i;
}

TEST(RegisterCandidates, PortsAPhoneAppCannotListenOn) {
  struct Case {
    uint16_t port;
    bool ok;
  } cases[] = {{80, false}, {1023, false}, {5353, false}, {45678, false}, {1024, true}, {45679, true}, {50000, true}};
  for (const auto& c : cases) EXPECT_EQ(PhoneMayListenOn(c.port, 45678), c.ok) << c.port;
}

}  // namespace
}  // namespace sender
