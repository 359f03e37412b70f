#pragma once
// Addresses that were given a chance to show presence and did not, remembered for a
// while so that a flood of forged registers cycling over the same addresses cannot
// make us probe (and the kernel resolve) each of them again and again. Fixed size,
// hashed, no allocation after construction: when more addresses come than fit, the
// ones closest to their end are forgotten first, and a forgotten address only gets
// its next chance early.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace sender {

class RecentlyTried {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t Ways = 4;
  static constexpr size_t Sets = 256;
  static constexpr size_t Capacity = Ways * Sets;

  // Remembers ipv4 (host byte order) until until.
  void Note(uint32_t ipv4, Clock::time_point until) {
    Slot* free = nullptr;
    for (Slot& s : Set(ipv4)) {
      if (s.until != Clock::time_point{} && s.ipv4 == ipv4) {
        if (until > s.until) s.until = until;
        return;
      }
      if (!free || s.until < free->until) free = &s;  // an empty slot has the earliest end
    }
    *free = Slot{ipv4, until};
  }

  // Whether ipv4 is remembered at now.
  bool Holds(uint32_t ipv4, Clock::time_point now) const {
    for (const Slot& s : Set(ipv4)) {
      if (s.until != Clock::time_point{} && s.ipv4 == ipv4) return now < s.until;
    }
    return false;
  }

 private:
  struct Slot {
    uint32_t ipv4 = 0;
    Clock::time_point until{};  // the epoch: empty
  };
  using Bucket = std::array<Slot, Ways>;

  // Addresses on one network differ in their low bits: the top bits of the product
  // mix them all in.
  static_assert(Sets == 256);
  static size_t SetOf(uint32_t ipv4) { return (ipv4 * 0x9E3779B1u) >> 24; }
  Bucket& Set(uint32_t ipv4) { return sets_[SetOf(ipv4)]; }
  const Bucket& Set(uint32_t ipv4) const { return sets_[SetOf(ipv4)]; }

  std::array<Bucket, Sets> sets_{};
};

}  // namespace sender
